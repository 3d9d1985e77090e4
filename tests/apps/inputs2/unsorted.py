import sys
from collections import OrderedDict, defaultdict
import os, re
from . import local
import json as j


def f(x   ):
    return [  x,1 ,
      2]
