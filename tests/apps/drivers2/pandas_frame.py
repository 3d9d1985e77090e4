# pandas: CSV parsing, group-by, merges, time series, JSON out.
import io

import numpy as np
import pandas as pd

csv = io.StringIO("city,year,sales\nOslo,2020,10\nOslo,2021,14\nLima,2020,7\nLima,2021,9\n")
frame = pd.read_csv(csv)
print(frame.groupby("city")["sales"].agg(["sum", "mean"]).to_string())
regions = pd.DataFrame({"city": ["Oslo", "Lima"], "region": ["EU", "SA"]})
merged = frame.merge(regions, on="city").pivot_table(
    index="region", columns="year", values="sales")
print(merged.to_string())
days = pd.date_range("2024-01-01", periods=6, freq="D")
series = pd.Series(np.arange(6.0), index=days).resample("2D").sum()
print(series.to_json(date_format="iso"))
print(pd.Categorical(["b", "a", "b"]).codes.tolist(), pd.__version__)
print(frame.describe().loc["mean"].round(2).to_dict())
