# NumPy: its C core imports Python modules of numpy from C.
import numpy as np

a = np.array([[4.0, 1.0], [2.0, 3.0]])
print(np.round(np.linalg.eigvals(a), 6))
print(np.round(np.linalg.solve(a, [1.0, 2.0]), 6))
print(np.round(np.abs(np.fft.fft(np.arange(8.0))), 4))
rng = np.random.default_rng(42)
print(np.round(rng.normal(size=3), 6))
print(np.arange(12).reshape(3, 4).sum(axis=0), np.__version__)
print(np.format_float_positional(np.float32(0.1)))
