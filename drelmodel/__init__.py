"""Joint multivariate normal models of predictors and predictands, fitted by
a Gibbs sampler to data with missing and censored values."""

from drelmodel.pydrel import PyDREL

# Data flag codes: one per value of the data, thresholds, and forecast cases.
OBSERVED = 1
LEFTCENSORED = 2
MISSING = 3
RIGHTCENSORED = 4

__all__ = ["PyDREL", "OBSERVED", "LEFTCENSORED", "MISSING", "RIGHTCENSORED"]
