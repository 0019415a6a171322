"""Model files as users and hostile folders make them, from files that ``torch.save`` wrote.

Each helper rewrites a PyTorch file: its archive's records re-zipped,
renamed, added or cut; its pickles swapped for others.  The rewritten
archives are written by Python's ``zipfile``, with records that ``torch.save``
would have aligned left unaligned, which PyTorch's loader reads alike.
"""

import io
import pickle
import pickletools
import warnings
import zipfile


def records(path):
    """(name, bytes) of every record of the archive at ``path``, in its order."""
    with zipfile.ZipFile(path) as archive:
        return [(info.filename, archive.read(info)) for info in archive.infolist()]


def write_archive(path, entries, compression=zipfile.ZIP_STORED):
    """Write ``entries`` ((name, bytes), duplicates kept) as the archive at ``path``."""
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w", compression) as archive, warnings.catch_warnings():
        warnings.simplefilter("ignore")  # a name written twice, on purpose
        for name, data in entries:
            archive.writestr(zipfile.ZipInfo(name, (2020, 1, 1, 0, 0, 0)), data, compress_type=compression)
    path.write_bytes(buffer.getvalue())


def rewrite(path, change, compression=zipfile.ZIP_STORED):
    """Rewrite the archive at ``path`` with ``change(entries)``'s entries."""
    write_archive(path, change(records(path)), compression)


def folder(entries):
    """The folder that ``torch.save`` put every record of an archive in."""
    return entries[0][0].split("/", 1)[0]


def pickle_record(entries):
    return next(data for name, data in entries if name.endswith("/data.pkl"))


def with_pickle(entries, data):
    return [(name, data if name.endswith("/data.pkl") else value) for name, value in entries]


def storage_location(data, location):
    """A pickle whose storages were saved on ``location`` ("cuda:0", say) instead of the CPU."""
    old = pickle.dumps("cpu", protocol=2)[2:-3]  # the string's opcode as the pickle holds it, no memo
    new = pickle.dumps(location, protocol=2)[2:-3]
    assert old in data
    return data.replace(old, new)


def wrong_crc(path, suffix="/data.pkl"):
    """Zero the CRC of the record ending in ``suffix``, in its local and central headers; its bytes stay."""
    data = bytearray(path.read_bytes())
    with zipfile.ZipFile(path) as archive:
        info = next(item for item in archive.infolist() if item.filename.endswith(suffix))
    data[info.header_offset + 14:info.header_offset + 18] = bytes(4)
    position = 0
    while (position := data.find(b"PK\x01\x02", position)) >= 0:
        name_length = int.from_bytes(data[position + 28:position + 30], "little")
        if data[position + 46:position + 46 + name_length].decode().endswith(suffix):
            data[position + 16:position + 20] = bytes(4)
        position += 4
    path.write_bytes(bytes(data))


def legacy_pickles(path):
    """The byte spans (start, end) of the pickles at the start of a file of the old layout."""
    stream = io.BytesIO(path.read_bytes())
    spans = []
    for _ in range(5):
        start = stream.tell()
        for _opcode in pickletools.genops(stream):
            pass
        spans.append((start, stream.tell()))
    return spans


def replace_legacy_pickle(path, index, value):
    """Put the pickle of ``value`` in place of the file's pickle number ``index``."""
    data = path.read_bytes()
    start, end = legacy_pickles(path)[index]
    path.write_bytes(data[:start] + pickle.dumps(value, protocol=2) + data[end:])


def views_of_one_storage(state):
    """Every weight a view of one flat storage, as a model that keeps its parameters in one buffer saves them."""
    import torch

    flat = torch.cat([value.reshape(-1) for value in state.values()])
    views, offset = {}, 0
    for key, value in state.items():
        views[key] = flat[offset:offset + value.numel()].view(value.shape)
        offset += value.numel()
    return views


def transposed_views(state):
    """2-D weights held transposed and saved as non-contiguous views."""
    return {key: value.t().contiguous().t() if value.dim() == 2 else value for key, value in state.items()}


# Pickles written opcode by opcode, as a hostile file writes them.

def text_op(value):
    """A text, as BINUNICODE."""
    data = value.encode("utf-8")
    return b"X" + len(data).to_bytes(4, "little") + data


def global_op(module, name):
    """A global, as GLOBAL."""
    return b"c" + module.encode() + b"\n" + name.encode() + b"\n"


def put_op(index):
    """The top of the stack stored in the memo at ``index`` (LONG_BINPUT)."""
    return b"r" + index.to_bytes(4, "little")


def get_op(index):
    """What the memo holds at ``index`` (LONG_BINGET)."""
    return b"j" + index.to_bytes(4, "little")


def long_op(value):
    """A number, as LONG1."""
    data = value.to_bytes((value.bit_length() + 8) // 8, "little", signed=True)
    return b"\x8a" + bytes([len(data)]) + data


def encode_op(argument, *rest):
    """``_codecs.encode(argument, *rest)``, ``argument`` given as opcodes, the rest as texts."""
    return (global_op("_codecs", "encode") + argument + b"".join(map(text_op, rest))
            + {1: b"\x86", 2: b"\x87"}[len(rest)] + b"R")


def tensor_op(index):
    """A tensor rebuild as torch.save writes it, over the storage of record ``index``."""
    storage = b"(" + text_op("storage") + global_op("torch", "FloatStorage") + text_op(str(index)) + text_op("cpu") \
        + b"K\x04t" + b"Q"
    hooks = global_op("collections", "OrderedDict") + b")R"
    return global_op("torch._utils", "_rebuild_tensor_v2") + b"(" + storage + b"K\x00K\x04\x85K\x01\x85\x89" + hooks \
        + b"tR"


def doubled(levels):
    """``levels`` lists, each holding the one below twice: 2 ** (levels - 1) leaves, each list pickled once."""
    value = ["drums"]
    for _ in range(levels - 1):
        value = [value, value]
    return value
