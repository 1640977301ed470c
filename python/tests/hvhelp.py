"""Small helpers shared by the tests of the hypervector entries."""
import struct

import xxhash

import _hv

M0, M1 = 0, 1  # MODEL_64K_8BIT, MODEL_1M_10BIT


def xxh(data):
    if isinstance(data, str):
        data = data.encode()
    return xxhash.xxh64_intdigest(data)


def be(n):
    return struct.pack(">Q", n & (1 << 64) - 1)


def vectors(*handles):
    """A Slice_hv_HyperBinary over the handles."""
    s = _hv.Slice_hv_HyperBinary_CTor()
    for h in handles:
        _hv.Slice_hv_HyperBinary_append(s, h)
    return s


def doubles(*values):
    s = _hv.Slice_float64_CTor()
    for v in values:
        _hv.Slice_float64_append(s, v)
    return s


def octets(data):
    s = _hv.Slice_uint8_CTor()
    for b in data:
        _hv.Slice_uint8_append(s, b)
    return s


def seeded(domain, model, seed):
    return _hv.hv_Domain_NewSparseSegmentedFromSeed(domain, model, seed)


def kv_signature(domain, key, value):
    """The signature of a key-value pair: an observable that depends on the
    stable hashes of both members (the marker's hash plus XXH64 of the two
    hashes), used to compare vectors by their stable hash."""
    return _hv.hv_EAV_Signature(_hv.hv_Domain_NewKeyValue(domain, key, value))


def expected_kv_signature(hash_key, hash_value):
    return (xxh("EAV_MARKER") + xxh(be(hash_key) + be(hash_value))) % (1 << 64)
