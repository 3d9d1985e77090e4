"""numpy's test runner (numpy.test(), numpy.testing) imports pytest and
hypothesis, reports scipy's version (nosetester) and asks psutil for the
memory left (testing's requires_memory), all inside functions: what the
tests need, not numpy."""


def hook(rules):
    rules.optional_imports("numpy", "pytest", "hypothesis", "scipy",
                           "psutil")
