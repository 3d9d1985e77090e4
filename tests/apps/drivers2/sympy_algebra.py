# SymPy: integration, solving, series, matrices, printers.
import sympy
from sympy import Matrix, Symbol, cos, exp, integrate, latex, series, sin, solve

x = Symbol("x")
print(integrate(x * exp(x), x), solve(x ** 2 - 5 * x + 6, x))
print(series(sin(x), x, 0, 6))
print(sympy.simplify(sin(x) ** 2 + cos(x) ** 2), latex(sympy.sqrt(x) / 2))
print(Matrix([[1, 2], [3, 4]]).det(), Matrix([[2, 0], [0, 3]]).eigenvals())
print(sympy.pretty(sympy.Integral(x ** 2, x), use_unicode=False))
print(sympy.factorint(360), sympy.__version__)
