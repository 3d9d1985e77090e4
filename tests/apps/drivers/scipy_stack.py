# SciPy: optimisation, special functions, sparse matrices, integration.
import numpy as np
from scipy import integrate, optimize, sparse, special, stats

result = optimize.minimize(lambda x: (x[0] - 1) ** 2 + (x[1] + 2) ** 2,
                           [0.0, 0.0], method="BFGS")
print(np.round(result.x, 4))
print(round(float(special.gamma(5.5)), 6), round(float(special.erf(0.5)), 6))
m = sparse.csr_matrix(np.eye(4) * 2)
print(m.nnz, (m @ np.ones(4)).tolist())
print(round(integrate.quad(np.sin, 0, np.pi)[0], 8))
print(round(float(stats.norm.cdf(1.0)), 8))
