"""StdStreams against values printed by a C++ program built with g++ 12
(libstdc++, -O2, x86-64) that holds one std::mt19937 seeded with the given
seed, one std::normal_distribution<double>(0, 1) and one
std::uniform_real_distribution<double>(1e-10, 0.999999999), and draws in this
order: 20 uniforms, then 20 times a normal followed by a uniform, then 10
draws of 3 + 2 * normal.  The expected numbers are libstdc++'s output,
printed with %.17g, so they must match exactly."""

import pytest

from stdlib_streams import StdStreams


def _sequence(seed):
    s = StdStreams(seed)
    out = [s.uniform() for _ in range(20)]
    for _ in range(20):
        out.append(s.normal())
        out.append(s.uniform())
    out += [s.normal(3.0, 2.0) for _ in range(10)]
    return out


# (seed, position, expected): position "raw" is the first engine output;
# an integer is the index into the 70-value sequence described above
# (0-19 uniforms; 20, 22, ... normals; 21, 23, ... uniforms; 60-69 normal(3, 2)).
CASES = [
    (5, "raw", 953453411),
    (5, 0, 0.055180120838525103),
    (5, 19, 0.4921359959254637),
    (5, 20, 0.074531161392348791),
    (5, 21, 0.090548694823386469),
    (5, 22, 0.55653539171989641),
    (5, 59, 0.5663513747950315),
    (5, 69, 2.7765847684625227),
    (1, "raw", 1791095845),
    (1, 0, 0.99718480723336234),
    (1, 20, 0.88582942144274801),
    (1, 22, 0.63190187082105986),
    (1, 69, 4.6925889862438392),
    (123456789, "raw", 2288500408),
    (123456789, 0, 0.99064913957427347),
    (123456789, 20, 1.6847803309207188),
    (123456789, 22, -0.55961553894866234),
    (123456789, 69, -0.44342338407767068),
    (-1, "raw", 419326371),  # the int seed -1 is the unsigned seed 4294967295
    (-1, 0, 0.11160666542124169),
    (-1, 20, -1.2613662001934691),
    (-1, 21, 0.99508325883722626),
    (-1, 22, 1.4762002267320333),
    (-1, 69, 3.0997474770588274),
]


@pytest.mark.parametrize("seed, position, expected", CASES)
def test_matches_libstdcxx(seed, position, expected):
    if position == "raw":
        assert StdStreams(seed).raw() == expected
    else:
        assert _sequence(seed)[position] == expected
