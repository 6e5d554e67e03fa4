"""
One day's forecast with the engine alone
========================================

``examples/fit_and_forecast.py``: daily winter precipitation with the
engine :class:`~drelmodel.PyDREL` and NumPy arrays only. Three variables: the
weather model's precipitation forecast (square root of mm, left-censored at
0), its relative humidity forecast (%, right-censored at 100) and the
measured precipitation (square root of mm, left-censored at 0). This page
imports the example's functions and forecasts a day with 4 mm and 92 %
forecast, with a shorter chain than the script's.
"""

from fit_and_forecast import (DATA_FILE, PREDICTAND, censoring_thresholds, fit, forecast_figure,
                              load_data, new_case, print_forecast, summarise_parameters)
import numpy as np

# %%
# Fit
# ---
obs, flags, dates = load_data(DATA_FILE)
model, mu, cov = fit(obs, flags, burn_in=300, chain_length=1500, seed=42)
summarise_parameters(mu, cov)

# %%
# Forecast
# --------
# The measured precipitation is flagged MISSING in the case and forecast from
# the other two; the climatology draws are unconditional.

predictors, pcm = new_case(4.0, 92.0)
left, right = censoring_thresholds()
forecast = np.asarray(model.forecast(predictors, pcm, left, right))[:, PREDICTAND]
climatology = np.asarray(model.gen_climatology())[:, PREDICTAND]
print_forecast(forecast, climatology, "a day with 4 mm and 92 % forecast")
fig = forecast_figure(forecast, climatology, "Measured precipitation, 4 mm and 92 % forecast")
