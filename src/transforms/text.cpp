/*
 * Declares the torchtext text transforms as rows of one static table. Each row names a class of
 * torchtext.transforms, how constructor arguments are handed on (positionally, as keywords,
 * spread, or positionally with the last dropped when not given) and the kind of each parameter.
 * text_class finds a row by name for TextTransform's class declaration, and read_label_names
 * serves LabelToIndex's label_names getter.
 */
#include "transforms/text.h"

#include <string>
#include <vector>

#include "binding/python_calls.h"

namespace velto {
namespace {

// The module that every row below names its class in.
constexpr const char* kModule = "torchtext.transforms";

using enum ParamKind;
using enum HandOn;

const std::vector<OuterClass>& text_classes() {
  // Allocated on first use and never freed, so the reference handed out stays valid until the
  // process ends, even during static destruction; initialization of a local static runs once even
  // when threads race to it.
  static const auto* table = new std::vector<OuterClass>{
      {"SentencePieceTokenizer", kModule, Positional, {{"sp_model_path", Text}}},
      {"VocabTransform", kModule, Positional, {{"vocab", Object}}},
      // dtype is handed on only when given: ToTensor(None) or ToTensor(None, d).
      {"ToTensor", kModule, PositionalLastIfGiven, {{"padding_value", Int}, {"dtype", Object}}},
      {"LabelToIndex", kModule, Keywords, {{"label_names", TextList}, {"label_path", Text}, {"sort_names", Flag}}},
      {"Truncate", kModule, Positional, {{"max_seq_len", Int}}},
      {"AddToken", kModule, Positional, {{"token", Object}, {"begin", Flag}}},
      {"PadTransform", kModule, Positional, {{"max_length", Int}, {"pad_value", Int}}},
      {"StrToIntTransform", kModule, Positional, {}},
      {"GPT2BPETokenizer",
       kModule,
       Positional,
       {{"encoder_json_path", Text}, {"vocab_bpe_path", Text}, {"return_tokens", Flag}}},
      {"CharBPETokenizer",
       kModule,
       Keywords,
       {{"bpe_encoder_path", Text},
        {"bpe_merges_path", Text},
        {"return_tokens", Flag},
        {"unk_token", Text},
        {"suffix", Text},
        {"special_tokens", TextList}}},
      {"CLIPTokenizer",
       kModule,
       Keywords,
       {{"merges_path", Text}, {"encoder_json_path", Text}, {"num_merges", Int}, {"return_tokens", Flag}}},
      {"BERTTokenizer",
       kModule,
       Keywords,
       {{"vocab_path", Text},
        {"do_lower_case", Flag},
        {"strip_accents", Flag},
        {"return_tokens", Flag},
        {"never_split", TextList}}},
      {"RegexTokenizer", kModule, Positional, {{"patterns_list", PatternList}}},
      {"Sequential", kModule, Spread, {{"transforms", ObjectList}}},
      {"MaskTransform",
       kModule,
       Positional,
       {{"vocab_len", Int},
        {"mask_idx", Int},
        {"bos_idx", Int},
        {"pad_idx", Int},
        {"mask_bos", Flag},
        {"mask_prob", Real}}},
  };
  return *table;
}

}  // namespace

// The lookup by name is left to find_outer_class over the table above.
const OuterClass& text_class(std::string_view name) { return find_outer_class(text_classes(), name); }

PyRef read_label_names(const PyRef& wrapped) {
  // The attribute is read from the torchtext object at each access, so the getter always shows
  // that object's current names.
  PyRef names = attribute(wrapped.get(), "label_names");
  // A new list at every read, so changing it leaves the transform alone.
  return ToPy<std::vector<std::string>>::convert(FromPy<std::vector<std::string>>::convert(names.get()));
}

}  // namespace velto
