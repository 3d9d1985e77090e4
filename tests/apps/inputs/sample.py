import os, sys
def f(x) :
    unused = 1
    return x+undefined_name
