import pytest


@pytest.fixture
def numbers():
    return [3, 1, 2]


@pytest.mark.parametrize("n", [1, 2, 3])
def test_member(numbers, n):
    assert n in numbers


def test_sorted(numbers):
    assert sorted(numbers) == [1, 2, 4]
