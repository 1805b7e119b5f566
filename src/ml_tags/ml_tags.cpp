/*
 * Implements splitting, keying, checking and reordering of comma-separated tag texts. Every
 * comparison uses normalize_ml_tag keys and every walk over a tag text uses for_each_ml_tag, so
 * "a, ,b" and "a,b" behave alike. Validation checks its rules in a fixed order and reports the
 * first one broken. join_ml_tags and ensure_primary_ml_tag_first both put the trimmed primary
 * first and rebuild the text joined by bare commas, so "A, B" comes back as "A,B".
 */
#include "ml_tags/ml_tags.h"

#include <algorithm>
#include <span>
#include <unordered_set>

#include "core/error.h"
#include "core/strfmt.h"
#include "core/text_rules.h"

namespace velto {

namespace {

constexpr std::string_view kNoTags = "At least one tag is required.";
constexpr std::string_view kEmptyCatalog =
    "predefined_display_values is empty \u2014 fetch via "
    "client.list_predefined_ml_tags(type_id) first";
constexpr std::string_view kNoPredefinedTag =
    "Tags must include at least one predefined ML tag for this type. Got {}; "
    "catalog examples: {}";
constexpr std::string_view kPrimaryNotFirst =
    "The first tag must be a predefined ML tag for this type (Label Studio / "
    "CVAT use the first predefined tag). Got first={}. Use "
    "join_ml_tags(primary, *custom) or "
    "ensure_primary_ml_tag_first(tags, primary).";
constexpr std::string_view kJoinPrimaryBlank =
    "primary_ml_tag must be a non-empty predefined display value (e.g. "
    "'Image Classification' for dataset_type=1)";
constexpr std::string_view kEnsurePrimaryBlank = "primary_ml_tag must be non-empty";

// At most five catalog entries are quoted as examples, as written in the catalog rather than as
// keys.
constexpr std::size_t kCatalogExamples = 5;

// Only lower-case ASCII letters and digits, since callers lower the character first.
bool is_key_character(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

using KeySet = std::unordered_set<std::string>;

// Splits at every "," and calls `piece` with each trimmed non-empty piece.
template <class F>
void for_each_ml_tag(std::string_view tags, F&& piece) {
  // Example: " a ,,b," yields "a" and "b"; the empty pieces between and after the commas are
  // skipped.
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = tags.find(',', start);
    // A length of npos makes substr take the rest of the text for the last piece.
    const std::size_t length = comma == std::string_view::npos ? comma : comma - start;
    const std::string_view trimmed = trim_white_space(tags.substr(start, length));
    if (!trimmed.empty()) piece(trimmed);
    if (comma == std::string_view::npos) return;
    start = comma + 1;
  }
}

std::string join_with_commas(const std::vector<std::string>& parts) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += ',';
    out += parts[i];
  }
  return out;
}

}  // namespace

std::string normalize_ml_tag(std::string_view tag) {
  std::string key;
  bool separator_pending = false;
  // Byte-wise on purpose: every byte of a non-ASCII character is a
  // separator, and a run of separators collapses anyway.
  for (char c : trim_white_space(tag)) {
    // Lowering first lets upper-case letters pass is_key_character.
    c = ascii_to_lower(c);
    if (!is_key_character(c)) {
      separator_pending = true;
      continue;
    }
    // An underscore is added only before a key character and only once the key has begun, so
    // separators at either end never show; "  --Foo  Bar!" gives "foo_bar".
    if (separator_pending && !key.empty()) key += '_';
    separator_pending = false;
    key += c;
  }
  return key;
}

std::vector<std::string> split_ml_tags(std::string_view tags) {
  std::vector<std::string> pieces;
  for_each_ml_tag(tags, [&](std::string_view piece) { pieces.emplace_back(piece); });
  return pieces;
}

std::vector<std::string> normalize_ml_tag_catalog(const std::vector<std::string>& catalog) {
  std::vector<std::string> keys;
  keys.reserve(catalog.size());
  for (const std::string& entry : catalog) {
    std::string key = normalize_ml_tag(entry);
    // Entries that key to "" are dropped, so a catalog of punctuation alone counts as empty.
    if (!key.empty()) keys.push_back(std::move(key));
  }
  return keys;
}

void validate_ml_tag_list(std::string_view tags, const std::vector<std::string>& catalog, bool require_primary_first) {
  const std::vector<std::string> pieces = split_ml_tags(tags);
  // The tag text is checked before the catalog, so empty tags win over an empty catalog.
  if (pieces.empty()) throw_value_error(std::string(kNoTags));

  const std::vector<std::string> key_list = normalize_ml_tag_catalog(catalog);
  const KeySet catalog_keys(key_list.begin(), key_list.end());
  // The emptiness check is on usable keys, not on the raw catalog size.
  if (catalog_keys.empty()) throw_value_error(std::string(kEmptyCatalog));

  // Catalog keys are never empty, so a piece of punctuation only (empty
  // key) cannot match.
  const bool any_predefined = std::any_of(
      pieces.begin(), pieces.end(), [&](const std::string& p) { return catalog_keys.contains(normalize_ml_tag(p)); });
  if (!any_predefined) {
    // The examples are the first five raw catalog entries, or fewer when the catalog is shorter.
    const std::span<const std::string> examples(catalog.data(), std::min(catalog.size(), kCatalogExamples));
    throw_value_error(strfmt(kNoPredefinedTag, quote_list(pieces), quote_list(examples)));
  }

  // Only the first piece is checked here; the rule is skipped unless require_primary_first is set.
  if (require_primary_first && !catalog_keys.contains(normalize_ml_tag(pieces.front()))) {
    throw_value_error(strfmt(kPrimaryNotFirst, quote_text(pieces.front())));
  }
}

bool tag_differs_from_primary(std::string_view primary_key, std::string_view tag) {
  return normalize_ml_tag(tag) != primary_key;
}

std::string_view join_ml_tags_primary(std::string_view primary) {
  const std::string_view trimmed_primary = trim_white_space(primary);
  if (trimmed_primary.empty()) {
    throw_value_error(std::string(kJoinPrimaryBlank));
  }
  return trimmed_primary;
}

std::string join_ml_tags(std::string_view primary, const std::vector<std::string>& extras) {
  const std::string_view trimmed_primary = join_ml_tags_primary(primary);
  std::vector<std::string> kept{std::string(trimmed_primary)};
  // Keys of everything kept so far, the primary's included, so repeats
  // among the extras go as well as repeats of the primary.
  KeySet kept_keys{normalize_ml_tag(trimmed_primary)};
  for (const std::string& extra : extras) {
    for_each_ml_tag(extra, [&](std::string_view piece) {
      // insert reports false for a key already kept, which drops the piece; for primary "A" and
      // extras {"a,B", "b"} the result is "A,B".
      if (kept_keys.insert(normalize_ml_tag(piece)).second) {
        kept.emplace_back(piece);
      }
    });
  }
  return join_with_commas(kept);
}

std::string ensure_primary_ml_tag_first(std::string_view tags, std::string_view primary) {
  const std::string_view trimmed_primary = trim_white_space(primary);
  if (trimmed_primary.empty()) {
    throw_value_error(std::string(kEnsurePrimaryBlank));
  }
  const std::string primary_key = normalize_ml_tag(trimmed_primary);
  std::vector<std::string> result{std::string(trimmed_primary)};
  // Only pieces keyed like the primary are dropped; other repeats stay, so "b,A,b" with primary
  // "a" gives "a,b,b".
  for_each_ml_tag(tags, [&](std::string_view piece) {
    if (tag_differs_from_primary(primary_key, piece)) {
      result.emplace_back(piece);
    }
  });
  return join_with_commas(result);
}

void validate_ml_tags(std::string_view tags, const std::vector<std::string>& catalog, bool require_primary_first) {
  validate_ml_tag_list(tags, catalog, require_primary_first);
}

}  // namespace velto
