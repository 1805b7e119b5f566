"""Audio transforms against Debian's torchaudio 0.13.

A recording subclass stands in for a torchaudio class for one test at a time
(the module looks the class up on every construction), so a test sees the
exact keywords handed over while the real class is still built from them.
"""
import math
import sys

import pytest
import torch
import torchaudio.transforms

import velto_ryn

# torchaudio's own advice on the default mel settings of a 201-bin spectrogram.
pytestmark = pytest.mark.filterwarnings("ignore:At least one mel filterbank has all zero values:UserWarning")


class Recorded:
    def __init__(self):
        self.built = []      # (positional, keyword items) per construction
        self.instances = []  # the torchaudio objects, in order
        self.forwarded = []  # the positional arguments of each call


@pytest.fixture
def record(monkeypatch):
    """record(name) replaces torchaudio.transforms.<name> with a recording
    subclass for the test and returns what it records."""
    def install(name):
        recorded = Recorded()
        original = getattr(torchaudio.transforms, name)

        class Recording(original):
            def __init__(self, *args, **kwargs):
                recorded.built.append((args, list(kwargs.items())))
                super().__init__(*args, **kwargs)
                recorded.instances.append(self)

            def forward(self, *args):
                recorded.forwarded.append(args)
                return super().forward(*args)

        monkeypatch.setattr(torchaudio.transforms, name, Recording)
        return recorded
    return install


F32 = {0.99: 0.9900000095367432, 0.35: 0.3499999940395355, 0.1: 0.10000000149011612, 0.01: 0.009999999776482582,
       1.35: 1.350000023841858, 0.4: 0.4000000059604645, 1e-5: 9.999999747378752e-06, 1e-8: 9.99999993922529e-09}

VAD_DEFAULTS = [("sample_rate", 16000), ("trigger_level", 7.0), ("trigger_time", 0.25), ("search_time", 1.0),
                ("allowed_gap", 0.25), ("pre_trigger_time", 0.0), ("boot_time", F32[0.35]),
                ("noise_up_time", F32[0.1]), ("noise_down_time", F32[0.01]),
                ("noise_reduction_amount", F32[1.35]), ("measure_freq", 20.0),
                ("measure_smooth_time", F32[0.4]), ("hp_filter_freq", 50.0), ("lp_filter_freq", 6000.0),
                ("hp_lifter_freq", 150.0), ("lp_lifter_freq", 2000.0)]

MELKWARGS = {"n_mels": 64}

CONSTRUCTIONS = [
    # (class, args, kwargs, keyword items handed to torchaudio, in order)
    ("Spectrogram", (), {}, [("n_fft", 400), ("pad", 0), ("power", 2.0), ("normalized", False)]),
    ("Spectrogram", (), {"win_length": None, "hop_length": None, "window_fn": None, "wkwargs": None, "power": 2},
     [("n_fft", 400), ("pad", 0), ("power", 2.0), ("normalized", False)]),
    ("Spectrogram", (64, 32, 16, 1), {"power": 1, "normalized": True},
     [("n_fft", 64), ("win_length", 32), ("hop_length", 16), ("pad", 1), ("power", 1.0), ("normalized", True)]),
    ("GriffinLim", (), {}, [("n_fft", 400), ("n_iter", 32), ("power", 2.0), ("momentum", F32[0.99]),
                            ("rand_init", True)]),
    ("GriffinLim", (), {"normalized": False, "length": 100, "n_iter": 4},
     [("n_fft", 400), ("n_iter", 4), ("power", 2.0), ("momentum", F32[0.99]), ("length", 100),
      ("rand_init", True)]),
    ("AmplitudeToDB", (), {}, [("stype", "power")]),
    ("AmplitudeToDB", (None, 80), {}, [("stype", "power"), ("top_db", 80.0)]),
    ("AmplitudeToDB", ("magnitude",), {}, [("stype", "magnitude")]),
    ("MelScale", (), {"n_stft": 201}, [("n_mels", 128), ("sample_rate", 16000), ("f_min", 0.0), ("n_stft", 201)]),
    ("InverseMelScale", (201,), {}, [("n_stft", 201), ("n_mels", 128), ("sample_rate", 16000), ("f_min", 0.0),
                                     ("max_iter", 100000), ("tolerance_loss", F32[1e-5]),
                                     ("tolerance_change", F32[1e-8])]),
    ("MelSpectrogram", (), {"f_max": 8000.0},
     [("sample_rate", 16000), ("n_fft", 400), ("f_min", 0.0), ("f_max", 8000.0), ("pad", 0), ("n_mels", 128),
      ("power", 2.0), ("normalized", False)]),
    ("MFCC", (), {}, [("sample_rate", 16000), ("n_mfcc", 40), ("dct_type", 2), ("norm", "ortho"),
                      ("log_mels", False)]),
    ("MFCC", (), {"norm": None, "melkwargs": MELKWARGS},
     [("sample_rate", 16000), ("n_mfcc", 40), ("dct_type", 2), ("norm", "ortho"), ("log_mels", False),
      ("melkwargs", MELKWARGS)]),
    ("MuLawEncoding", (), {}, [("quantization_channels", 256)]),
    ("MuLawDecoding", (True,), {}, [("quantization_channels", 1)]),
    ("Resample", (), {}, [("orig_freq", 16000), ("new_freq", 16000), ("resampling_method", "sinc_interpolation")]),
    ("TimeStretch", (), {}, [("n_freq", 201)]),
    ("TimeStretch", (128, 201, 1.5), {}, [("hop_length", 128), ("n_freq", 201), ("fixed_rate", 1.5)]),
    ("Fade", (), {}, [("fade_in_len", 0), ("fade_out_len", 0), ("fade_shape", "linear")]),
    ("Fade", (), {"fade_in_len": 2147483647}, [("fade_in_len", 2147483647), ("fade_out_len", 0),
                                               ("fade_shape", "linear")]),
    ("FrequencyMasking", (4,), {}, [("freq_mask_param", 4), ("iid_masks", False)]),
    ("TimeMasking", (4, True), {}, [("time_mask_param", 4), ("iid_masks", True)]),
    ("SlidingWindowCmn", (), {}, [("cmn_window", 600), ("min_cmn_window", 100), ("center", False),
                                  ("norm_vars", False)]),
    ("Vad", (16000,), {}, VAD_DEFAULTS),
    ("Vad", (16000,), {"measure_duration": 0.1},
     VAD_DEFAULTS[:11] + [("measure_duration", F32[0.1])] + VAD_DEFAULTS[11:]),
]


@pytest.mark.parametrize("name, args, kwargs, keywords", CONSTRUCTIONS)
def test_constructor_keywords_reach_torchaudio(record, name, args, kwargs, keywords):
    recorded = record(name)
    wrapper = getattr(velto_ryn, name)(*args, **kwargs)
    assert isinstance(wrapper, getattr(velto_ryn, name))
    assert len(recorded.built) == 1 and len(recorded.instances) == 1
    positional, items = recorded.built[0]
    assert positional == ()
    assert items == keywords
    # Floats arrive as floats, widened from single precision.
    for (key, value), (_, expected) in zip(items, keywords):
        assert type(value) is type(expected), key


def test_object_arguments_are_handed_over_as_themselves(record):
    recorded = record("MFCC")
    velto_ryn.MFCC(melkwargs=MELKWARGS)
    assert dict(recorded.built[0][1])["melkwargs"] is MELKWARGS
    recorded = record("Spectrogram")
    velto_ryn.Spectrogram(window_fn=torch.hamming_window, wkwargs={"periodic": False})
    assert dict(recorded.built[0][1])["window_fn"] is torch.hamming_window


def test_griffin_lim_passes_normalized_only_when_asked(record):
    recorded = record("GriffinLim")
    velto_ryn.GriffinLim(normalized=False)
    assert "normalized" not in dict(recorded.built[0][1])
    # torchaudio has no such keyword, and says so itself.
    with pytest.raises(TypeError, match="normalized"):
        velto_ryn.GriffinLim(normalized=True)
    assert dict(recorded.built[1][1])["normalized"] is True
    with pytest.raises(TypeError, match="argument 'normalized'"):
        velto_ryn.GriffinLim(normalized=1)


def test_complex_norm_surfaces_torchaudio_lacking_the_class():
    assert not hasattr(torchaudio.transforms, "ComplexNorm")
    with pytest.raises(AttributeError, match="'torchaudio.transforms' has no attribute 'ComplexNorm'"):
        velto_ryn.ComplexNorm()
    with pytest.raises(TypeError, match="argument 'power'"):
        velto_ryn.ComplexNorm("loud")


@pytest.mark.parametrize("name, args, kwargs, error, message", [
    ("Spectrogram", (), {"n_fft": None}, TypeError, "^argument 'n_fft': "),
    ("Spectrogram", (), {"n_fft": 400.0}, TypeError, "^argument 'n_fft': "),
    ("Spectrogram", (), {"normalized": 1}, TypeError, "^argument 'normalized': "),
    ("Spectrogram", (), {"power": "2"}, TypeError, "^argument 'power': must be real number, not str$"),
    ("Spectrogram", (), {"pad": None}, TypeError, "^argument 'pad': "),
    ("Spectrogram", (), {"n_fft": 2147483648}, OverflowError, ""),
    ("Resample", (), {"resampling_method": 5}, TypeError, "^argument 'resampling_method': "),
    ("Vad", (), {}, TypeError, "missing 1 required positional argument: 'sample_rate'"),
    ("Vad", (16000,), {"boot_time": None}, TypeError, "^argument 'boot_time': "),
    ("MuLawEncoding", (1, 2), {}, TypeError, "takes from 0 to 1 positional arguments but 2 were given"),
    ("Spectrogram", (), {"power": None}, TypeError, "^argument 'power': must be real number, not NoneType$"),
    ("MFCC", (), {"n_mfcc": 200}, ValueError, "^Cannot select more MFCC coefficients"),  # torchaudio's own
])
def test_bad_constructor_arguments(record, name, args, kwargs, error, message):
    recorded = record(name)
    with pytest.raises(error, match=message) as caught:
        getattr(velto_ryn, name)(*args, **kwargs)
    assert type(caught.value) is error
    if error is not ValueError:
        assert recorded.built == []  # refused before torchaudio was reached


def test_argument_errors_come_before_the_import(monkeypatch):
    monkeypatch.setitem(sys.modules, "torchaudio", None)
    monkeypatch.setitem(sys.modules, "torchaudio.transforms", None)
    with pytest.raises(TypeError, match="argument 'n_fft'"):
        velto_ryn.Spectrogram(n_fft="x")
    with pytest.raises(ImportError) as caught:
        velto_ryn.Spectrogram()
    assert "torchaudio" in str(caught.value)


def tone(samples=1600, rate=16000):
    t = torch.arange(samples, dtype=torch.float32) / rate
    return torch.sin(2 * math.pi * 440.0 * t).unsqueeze(0)


def test_calls_on_real_tensors():
    wave = tone()
    spec = velto_ryn.Spectrogram(n_fft=64)(wave)
    frames = 1600 // 32 + 1  # hop length n_fft // 2
    assert spec.shape == (1, 33, frames)
    assert velto_ryn.MelSpectrogram(n_fft=64, n_mels=8)(waveform=wave).shape == (1, 8, frames)
    assert velto_ryn.MFCC(n_mfcc=5, melkwargs={"n_fft": 64, "n_mels": 8})(wave).shape == (1, 5, frames)
    assert velto_ryn.MelScale(n_mels=8, n_stft=33)(spec).shape == (1, 8, frames)
    db = velto_ryn.AmplitudeToDB(top_db=80)(spec)
    assert db.max() - db.min() <= 80.0 + 1e-3
    encoded = velto_ryn.MuLawEncoding()(wave)
    assert encoded.dtype == torch.int64 and int(encoded.max()) <= 255
    decoded = velto_ryn.MuLawDecoding()(x_mu=encoded)
    assert torch.allclose(decoded, wave, atol=0.05)  # 8-bit companding
    assert velto_ryn.Resample(16000, 8000)(wave).shape == (1, 800)
    faded = velto_ryn.Fade(fade_in_len=100)(wave)
    assert faded[0, 0] == 0 and torch.equal(faded[0, 100:], wave[0, 100:])
    assert velto_ryn.GriffinLim(n_fft=64, n_iter=2)(spec).shape[0] == 1
    assert velto_ryn.InverseMelScale(33, n_mels=8, max_iter=2)(torch.rand(1, 8, 4)).shape == (1, 33, 4)
    assert velto_ryn.SlidingWindowCmn(cmn_window=10)(torch.rand(20, 4)).shape == (20, 4)
    assert velto_ryn.Vad(16000)(wave).dim() == 2


def test_the_result_is_returned_as_torchaudio_made_it(record):
    record("Resample")
    wave = tone()
    # Equal rates: torchaudio hands the very input back.
    assert velto_ryn.Resample(16000, 16000)(wave) is wave


@pytest.mark.parametrize("name", ["FrequencyMasking", "TimeMasking"])
def test_masking_calls_take_a_mask_value_or_none(record, name):
    recorded = record(name)
    masking = getattr(velto_ryn, name)(3)
    spec = torch.ones(1, 10, 10)
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'mask_value'"):
        masking(spec)
    masking(spec, None)
    assert len(recorded.forwarded[-1]) == 1 and recorded.forwarded[-1][0] is spec
    out = masking(specgram=spec, mask_value=0.1)
    assert recorded.forwarded[-1][1] == 0.10000000149011612 and type(recorded.forwarded[-1][1]) is float
    assert out.shape == spec.shape
    with pytest.raises(TypeError, match="^argument 'mask_value': must be real number, not str$"):
        masking(spec, "x")
    assert len(recorded.forwarded) == 2  # the refused value never reached torchaudio


def test_time_stretch_rate_and_torchaudio_errors_pass_through():
    stretch = velto_ryn.TimeStretch(n_freq=33)
    complex_spec = torch.stft(tone(), n_fft=64, return_complex=True)
    assert stretch(complex_spec, 2.0).shape[-1] == math.ceil(complex_spec.shape[-1] / 2)
    # No fixed rate and no overriding rate: torchaudio refuses, and the
    # object stays usable.
    with pytest.raises(Exception) as caught:
        stretch(complex_specgrams=complex_spec, overriding_rate=None)
    assert "rate" in str(caught.value)
    assert stretch(complex_spec, 1.0).shape == complex_spec.shape
