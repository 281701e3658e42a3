"""The quote of a value in a configuration refusal, over generated values of every form a YAML
document or a configuration mapping holds (Hypothesis: the main interpreter's tests only)."""
import pytest

from kova_sdk._retargeting.files import quoted

hypothesis = pytest.importorskip("hypothesis")
st = hypothesis.strategies

_ints = st.integers(-10**30, 10**30)
_values = st.recursive(
    st.none() | st.booleans() | _ints | st.floats() | st.text() | st.binary(),
    lambda inner: (st.lists(inner) | st.tuples(inner) | st.tuples(inner, inner)
                   | st.dictionaries(st.text() | _ints, inner) | st.sets(_ints) | st.frozensets(st.text())),
    max_leaves=30)


@hypothesis.settings(max_examples=500, deadline=None)
@hypothesis.given(_values, st.integers(30, 120))
def test_a_quoted_value_is_its_repr_cut_short(value, limit):
    """The quote in a refusal: the value's repr, or its first characters followed by "...". A text
    with both kinds of quote in it keeps the quotes repr gives the whole text."""
    r = repr(value)
    assert quoted(value, limit) == (r if len(r) <= limit else r[:limit] + "...")
