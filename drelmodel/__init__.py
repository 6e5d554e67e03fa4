"""Joint multivariate normal models of predictors and predictands, fitted by
a Gibbs sampler to data with missing and censored values."""

from drelmodel.pydrel import LEFTCENSORED, MISSING, OBSERVED, RIGHTCENSORED, PyDREL
from drelmodel.fitio import FORMAT_VERSION, LoadedFit, load_fit, save_fit
from drelmodel._conventions import unpack_covariances
from drelmodel.diagnostics import to_inference_data
from drelmodel.many import FitJob, FitResult, fit_many
from drelmodel.model import Model, Verification
from drelmodel import transforms

__all__ = [
    "PyDREL", "OBSERVED", "LEFTCENSORED", "MISSING", "RIGHTCENSORED",
    "save_fit", "load_fit", "LoadedFit", "FORMAT_VERSION",
    "to_inference_data", "unpack_covariances",
    "fit_many", "FitJob", "FitResult",
    "Model", "Verification", "transforms",
]
