"""Joint multivariate normal models of predictors and predictands, fitted by
a Gibbs sampler to data with missing and censored values."""

from drelmodel.pydrel import PyDREL
from drelmodel.fitio import FORMAT_VERSION, LoadedFit, load_fit, save_fit
from drelmodel.diagnostics import to_inference_data, unpack_covariances
from drelmodel.many import FitJob, FitResult, fit_many
from drelmodel.model import Model, Verification
from drelmodel import transforms

# Data flag codes: one per value of the data, thresholds, and forecast cases.
OBSERVED = 1
LEFTCENSORED = 2
MISSING = 3
RIGHTCENSORED = 4

__all__ = [
    "PyDREL", "OBSERVED", "LEFTCENSORED", "MISSING", "RIGHTCENSORED",
    "save_fit", "load_fit", "LoadedFit", "FORMAT_VERSION",
    "to_inference_data", "unpack_covariances",
    "fit_many", "FitJob", "FitResult",
    "Model", "Verification", "transforms",
]
