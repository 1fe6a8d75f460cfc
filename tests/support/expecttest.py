"""A stand-in for the `expecttest` package, only for the operator sweep.

PyTorch 1.13's operator database (torch.testing._internal) imports
`expecttest` at load time for its TestCase base class. That package is not
packaged in Debian and PyPI is out of reach here, while the sweep only reads
the database's operators and sample inputs: it never runs an expect test.
So this gives the two names the import needs, and the sweep alone puts this
folder on sys.path."""

import unittest

ACCEPT = False  # expect tests never rewrite their expectations here


class TestCase(unittest.TestCase):
    """unittest's TestCase; assertExpectedInline is what the real one adds."""

    def assertExpectedInline(self, actual, expect, skip=0):
        self.assertEqual(expect, actual)
