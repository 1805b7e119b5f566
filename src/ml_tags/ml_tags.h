// ML tag rules. A dataset's (or model's) tags are one comma-separated text;
// labeling tools read the first tag as the primary task, so it must come
// from the platform's catalog of predefined tags for the type. Tags are
// compared by a key that ignores case, blanks and punctuation.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace velto {

// The comparison key: the trimmed text with ASCII letters lower-cased,
// ASCII digits kept, and every run of other characters (blanks,
// punctuation, non-ASCII letters) made one "_", never at either end.
// "IMAGE__classification!" gives "image_classification", "Détection"
// gives "d_tection", punctuation alone gives "".
std::string normalize_ml_tag(std::string_view tag);

// The pieces of a tag text between its commas, trimmed, empty ones left
// out, in order.
std::vector<std::string> split_ml_tags(std::string_view tags);

// The keys of the catalog's entries in catalog order, empty keys left out.
std::vector<std::string> normalize_ml_tag_catalog(const std::vector<std::string>& catalog);

// Throws ValueError for the first rule the tags break: no tag at all; a
// catalog without any usable key; no tag from the catalog; and, when
// `require_primary_first`, a first tag that is not from the catalog.
void validate_ml_tag_list(std::string_view tags, const std::vector<std::string>& catalog, bool require_primary_first);

// Whether `tag`'s key differs from `primary_key` (an already computed
// key), compared byte for byte.
bool tag_differs_from_primary(std::string_view primary_key, std::string_view tag);

// The trimmed primary tag of join_ml_tags; ValueError when it is blank.
std::string_view join_ml_tags_primary(std::string_view primary);

// The trimmed primary tag, then the pieces of the extras in order, each
// left out when its key equals the key of the primary or of a piece kept
// before; joined by ",". ValueError when the primary is blank.
std::string join_ml_tags(std::string_view primary, const std::vector<std::string>& extras);

// The trimmed primary tag, then the pieces of `tags` whose key differs from
// the primary's (other repeats stay); joined by ",". ValueError when the
// primary is blank.
std::string ensure_primary_ml_tag_first(std::string_view tags, std::string_view primary);

// validate_ml_tag_list under the name the module function carries.
void validate_ml_tags(std::string_view tags, const std::vector<std::string>& catalog, bool require_primary_first);

}  // namespace velto
