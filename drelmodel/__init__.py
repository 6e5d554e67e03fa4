"""Joint multivariate normal models of predictors and predictands, fitted by
a Gibbs sampler to data with missing and censored values."""

from importlib.metadata import version as _installed_version

try:
    from drelmodel.pydrel import LEFTCENSORED, MISSING, OBSERVED, RIGHTCENSORED, PyDREL
except ModuleNotFoundError as _missing:
    if _missing.name != "drelmodel.pydrel":
        raise
    # Python started in the checkout's root finds the source folder first,
    # which holds no compiled engine.
    raise ImportError(f"drelmodel was imported from {__path__[0]}, which holds no compiled engine "
                      "(drelmodel.pydrel): start Python outside the source checkout's root folder, or "
                      "install the checkout editable (pip install -e .), which imports from any "
                      "folder") from None
from drelmodel.fitio import FORMAT_VERSION, LoadedFit, load_fit, save_fit
from drelmodel._conventions import unpack_covariances
from drelmodel.diagnostics import to_inference_data
from drelmodel.many import FitJob, FitResult, fit_many
from drelmodel.model import Model, Verification
from drelmodel.modelset import ModelSet, SetVerification
from drelmodel.censored import parse_censored
from drelmodel import transforms, verification

# The version is written once, in pyproject.toml, and read from the installed
# package's metadata.
__version__ = _installed_version("drelmodel")

__all__ = [
    "PyDREL", "OBSERVED", "LEFTCENSORED", "MISSING", "RIGHTCENSORED",
    "save_fit", "load_fit", "LoadedFit", "FORMAT_VERSION",
    "to_inference_data", "unpack_covariances",
    "fit_many", "FitJob", "FitResult",
    "Model", "Verification", "ModelSet", "SetVerification", "transforms", "verification",
    "parse_censored",
]
