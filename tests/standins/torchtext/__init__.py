"""A recording stand-in for the torchtext package, for the text transform tests.

No torchtext release runs beside Debian's torch 1.13, so the tests check what
the module hands to torchtext's transform classes against this package
instead. It is put on `sys.path` only by the `torchtext` fixture of
`tests/conftest.py`, for the tests that ask for it.
"""
