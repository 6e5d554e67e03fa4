"""Which members of a set did not converge: each member's largest r_hat and
smallest bulk and tail effective sizes (`drelmodel._sets.summary.member_convergence`),
the thresholds a member is held to, and what a call says of the members
that miss them.

A member misses the thresholds where its largest r_hat is above the r_hat
threshold or its smallest bulk ESS below the ESS threshold. The tail ESS
is reported beside them but not counted, so that the r_hat and ess_bulk
columns of a backtest's scores select the same members as a set's
diagnostics. With one chain r_hat is NaN, and only the ESS counts.
"""

from __future__ import annotations

from dataclasses import dataclass, replace
from numbers import Real
from typing import Dict, Optional, Sequence

import numpy as np
import pandas as pd

from drelmodel._sets.summary import DECIMALS
from drelmodel._verifyparts import Part

# The default thresholds: r_hat at most 1.01 and bulk ESS at least 100 (Vehtari,
# Gelman, Simpson, Carpenter and Buerkner 2021).
R_HAT = 1.01
ESS = 100

# The columns of a set's diagnostics, in order; a backtest's scores carry the first two.
COLUMNS = ("r_hat", "ess_bulk", "ess_tail", "converged", "error")


@dataclass(frozen=True)
class Thresholds:
    """The largest r_hat and the smallest bulk ESS a member may have."""

    r_hat: float
    ess: float

    @classmethod
    def of(cls, r_hat, ess) -> "Thresholds":
        """The thresholds checked: TypeError or ValueError naming `r_hat`
        (a number of at least 1) or `ess` (a number of at least 0)."""
        for name, value, least in (("r_hat", r_hat, 1), ("ess", ess, 0)):
            if isinstance(value, bool) or not isinstance(value, Real):
                raise TypeError(f"{name} must be a number, got {type(value).__name__} {value!r}")
            if not value >= least:
                raise ValueError(f"{name} must be at least {least}, got {value!r}")
        return cls(float(r_hat), float(ess))

    def checked(self) -> bool:
        """Whether a member can miss the thresholds: r_hat = inf and ess = 0
        let every member pass, and a fit then skips the check."""
        return self.r_hat < np.inf or self.ess > 0

    def missed(self, values: np.ndarray) -> np.ndarray:
        """Whether each member of `values` (member, [r_hat, ess_bulk, ...])
        misses the thresholds (NaN misses none)."""
        return (values[:, 0] > self.r_hat) | (values[:, 1] < self.ess)

    def arguments(self) -> str:
        return f"r_hat={self.r_hat:g}, ess={self.ess:g}"

    def warning(self, values: np.ndarray, how: str) -> Optional[str]:
        """The warning of a call whose members have `values` (member,
        [r_hat, ess_bulk, ...]), saying `how` to list those that miss the
        thresholds; None where none does."""
        count = int(self.missed(values).sum())
        if not count:
            return None
        return (f"{count} of {len(values)} members did not converge (largest r_hat above {self.r_hat:g} "
                f"or smallest bulk ESS below {self.ess:g}): {how}")

    def set_warning(self, values: np.ndarray) -> Optional[str]:
        """The warning of a fit of a set."""
        return self.warning(values, f"ModelSet.diagnostics({self.arguments()}) lists every member's "
                                    f"r_hat and ESS, these with converged False")

    def backtest_warning(self, parts: Sequence[Part]) -> Optional[str]:
        """The warning of a backtest whose members' scores are `parts`."""
        values = np.array([[part.scores[0, part.columns.index(name)] for name in COLUMNS[:2]] for part in parts])
        return self.warning(values, "the scores' r_hat and ess_bulk columns mark their cases, and the "
                                    "result's groups table each member's")


def with_convergence(part: Part, values: np.ndarray) -> Part:
    """A backtest member's scores with its r_hat and ess_bulk (the first two
    of `values`) as the last two columns of every case."""
    extra = np.broadcast_to(values[:2], (len(part.scores), 2))
    return replace(part, columns=(*part.columns, *COLUMNS[:2]), scores=np.column_stack([part.scores, extra]))


def diagnostics_frame(index: pd.Index, values: np.ndarray, errors: Dict, thresholds: Thresholds,
                      round_to) -> pd.DataFrame:
    """The diagnostics of a set's members by key (`index`: the fitted
    members', whose `values` are (member, [r_hat, ess_bulk, ess_tail]), then
    the failed members', whose messages are `errors`), rounded as a set's
    summary rounds (`round_to`); whether a member converged is judged on the
    values before rounding."""
    out = pd.DataFrame(np.concatenate([values, np.full((len(errors), 3), np.nan)]), index=index,
                       columns=list(COLUMNS[:3]))
    out["converged"] = np.concatenate([~thresholds.missed(values), np.zeros(len(errors), dtype=bool)])
    out["error"] = pd.Series([None] * len(values) + list(errors.values()), index=index, dtype=object)
    if round_to is None:
        return out.round(DECIMALS)
    return out if round_to in ("none", "None") else out.round(round_to)
