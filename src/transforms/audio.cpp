/*
 * Holds the table of torchaudio transform classes that AudioTransform<Name> looks up by name. Each
 * row gives the class name, its constructor parameters with their kinds, the text signature of the
 * call, and whether the call takes an extra number. Every row hands on keywords only for
 * parameters that have a value, so torchaudio's own defaults apply to whatever the caller leaves
 * as None.
 */
#include "transforms/audio.h"

#include <vector>

namespace velto {
namespace {

// Imported when an object is built, not when the class is declared, so declaring the classes works
// without torchaudio installed.
constexpr const char* kModule = "torchaudio.transforms";

using enum ParamKind;

// Every row hands its arguments on as keywords, leaving out the optional
// ones without a value.
OuterClass audio(std::string_view name, std::vector<OuterParam> params, const char* call_signature,
                 CallForm call = CallForm::Input) {
  // The row's name must equal both the torchaudio class name and the catalogue row name, because
  // build_outer_object fetches the class by it and outer_parameters compares it.
  return OuterClass{name, kModule, HandOn::KeywordsIfGiven, std::move(params), call, call_signature};
}

// No torchaudio release accepts `normalized` for GriffinLim, so passing it
// always would make every GriffinLim fail to build; False is the outside
// class's own behaviour, and True still reaches torchaudio to be refused.
constexpr OuterParam kGriffinLimNormalized{"normalized", Flag, nullptr, PassRule::IfTrue};

const std::vector<OuterClass>& audio_classes() {
  // A third entry in a parameter is the text sent when it has no value, so AmplitudeToDB sends
  // stype="power" even for None. TimeStretch and the two masking rows take a number or None as the
  // call's second argument. Each list must match its catalogue signature's parameter names in
  // order, or declaring the class throws.
  static const auto* table = new std::vector<OuterClass>{
      audio("Spectrogram",
            {{"n_fft", Int},
             {"win_length", Int},
             {"hop_length", Int},
             {"pad", Int},
             {"window_fn", Object},
             {"power", Real},
             {"normalized", Flag},
             {"wkwargs", Object}},
            "($self, waveform)"),
      audio("GriffinLim",
            {{"n_fft", Int},
             {"n_iter", Int},
             {"win_length", Int},
             {"hop_length", Int},
             {"window_fn", Object},
             {"power", Real},
             kGriffinLimNormalized,
             {"wkwargs", Object},
             {"momentum", Real},
             {"length", Int},
             {"rand_init", Flag}},
            "($self, specgram)"),
      audio("AmplitudeToDB", {{"stype", Text, "power"}, {"top_db", Real}}, "($self, x)"),
      audio("MelScale", {{"n_mels", Int}, {"sample_rate", Int}, {"f_min", Real}, {"f_max", Real}, {"n_stft", Int}},
            "($self, specgram)"),
      audio("InverseMelScale",
            {{"n_stft", Int},
             {"n_mels", Int},
             {"sample_rate", Int},
             {"f_min", Real},
             {"f_max", Real},
             {"max_iter", Int},
             {"tolerance_loss", Real},
             {"tolerance_change", Real},
             {"sgdargs", Object}},
            "($self, melspec)"),
      audio("MelSpectrogram",
            {{"sample_rate", Int},
             {"n_fft", Int},
             {"win_length", Int},
             {"hop_length", Int},
             {"f_min", Real},
             {"f_max", Real},
             {"pad", Int},
             {"n_mels", Int},
             {"window_fn", Object},
             {"power", Real},
             {"normalized", Flag},
             {"wkwargs", Object}},
            "($self, waveform)"),
      audio("MFCC",
            {{"sample_rate", Int},
             {"n_mfcc", Int},
             {"dct_type", Int},
             {"norm", Text, "ortho"},
             {"log_mels", Flag},
             {"melkwargs", Object}},
            "($self, waveform)"),
      audio("MuLawEncoding", {{"quantization_channels", Int}}, "($self, x)"),
      audio("MuLawDecoding", {{"quantization_channels", Int}}, "($self, x_mu)"),
      audio("Resample", {{"orig_freq", Int}, {"new_freq", Int}, {"resampling_method", Text, "sinc_interpolation"}},
            "($self, waveform)"),
      audio("ComplexNorm", {{"power", Real}}, "($self, complex_tensor)"),
      audio("TimeStretch", {{"hop_length", Int}, {"n_freq", Int}, {"fixed_rate", Real}},
            "($self, complex_specgrams, overriding_rate)", CallForm::InputAndReal),
      audio("Fade", {{"fade_in_len", Int}, {"fade_out_len", Int}, {"fade_shape", Text, "linear"}}, "($self, waveform)"),
      audio("FrequencyMasking", {{"freq_mask_param", Int}, {"iid_masks", Flag}}, "($self, specgram, mask_value)",
            CallForm::InputAndReal),
      audio("TimeMasking", {{"time_mask_param", Int}, {"iid_masks", Flag}}, "($self, specgram, mask_value)",
            CallForm::InputAndReal),
      audio("SlidingWindowCmn", {{"cmn_window", Int}, {"min_cmn_window", Int}, {"center", Flag}, {"norm_vars", Flag}},
            "($self, waveform)"),
      audio("Vad",
            {{"sample_rate", Int},
             {"trigger_level", Real},
             {"trigger_time", Real},
             {"search_time", Real},
             {"allowed_gap", Real},
             {"pre_trigger_time", Real},
             {"boot_time", Real},
             {"noise_up_time", Real},
             {"noise_down_time", Real},
             {"noise_reduction_amount", Real},
             {"measure_freq", Real},
             {"measure_duration", Real},
             {"measure_smooth_time", Real},
             {"hp_filter_freq", Real},
             {"lp_filter_freq", Real},
             {"hp_lifter_freq", Real},
             {"lp_lifter_freq", Real}},
            "($self, waveform)"),
  };
  // The table is allocated once and never freed. The references audio_class returns, and the spec
  // pointers kept in each class's statics, therefore stay valid through interpreter shutdown,
  // whatever the order of static destruction.
  return *table;
}

}  // namespace

// A linear search by exact name; an unknown name throws the internal fault.
const OuterClass& audio_class(std::string_view name) { return find_outer_class(audio_classes(), name); }

}  // namespace velto
