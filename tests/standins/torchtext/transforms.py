"""Stand-ins for the classes of `torchtext.transforms`.

Every class records the arguments it was built with and every input it is
called with, and returns a marker tuple from a call, so a test can check
exactly what crossed the boundary.
"""

made = []  # every object built, in order


class RecordingTransform:
    def __init__(self, *args, **kwargs):
        self.args = args
        self.kwargs = kwargs
        self.calls = []
        made.append(self)

    def __call__(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        if args and args[0] == "raise":
            raise ValueError("stand-in refused the input")
        return ("result", type(self).__name__, args[0] if args else None)


class SentencePieceTokenizer(RecordingTransform):
    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        if args and args[0] == "missing.model":
            raise OSError("stand-in: no such model file")


class LabelToIndex(RecordingTransform):
    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        names = kwargs.get("label_names")
        self.label_names = list(names) if names is not None else []


for _name in ["VocabTransform", "ToTensor", "Truncate", "AddToken", "PadTransform", "StrToIntTransform",
              "GPT2BPETokenizer", "CharBPETokenizer", "CLIPTokenizer", "BERTTokenizer", "RegexTokenizer",
              "Sequential", "MaskTransform"]:
    globals()[_name] = type(_name, (RecordingTransform,), {})
del _name
