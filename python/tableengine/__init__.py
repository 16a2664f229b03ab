"""Read, write and share tables of the table engine from Python.

    import tableengine
    with tableengine.open("demo/PARTS") as t:
        print(t.fields, len(t))
        for row in t:
            print(row.Name, row.Price)

Values are Python values: int (short "S" and long "L" fields), float (number
"N" and currency "$"; currency as decimal.Decimal with currency=Decimal),
str (alpha "A<width>", decoded from the table's code page, 437 unless
encoding= names another), datetime.date ("D"), and None for a blank field.

The engine is one per process and single-threaded. The package serialises
every call into it with one module lock (tableengine.LOCK), so threads may
share tables, one call at a time. Without a session() the first open() starts
the engine single-user; session(net_dir, net_type, user) starts it for
sharing tables with other programs (net type 37 shares local directories).
A forked child gets a clean, unstarted engine: the tables of the parent are
closed objects there.
"""

from __future__ import annotations

import atexit as _atexit
import collections as _collections
import contextlib as _contextlib
import datetime as _datetime
import decimal as _decimal
import errno as _errno
import os as _os
import threading as _threading
from typing import Any, Iterator, NamedTuple, Optional, Sequence

from . import _native

__all__ = [
    "open", "create", "session", "read_frame", "check", "exists", "save", "shutdown",
    "Table", "View", "Field",
    "EngineError", "TableNotFoundError", "LockedError", "DamagedError", "KeyViolationError",
    "RecordDeletedError", "WriteProtectedError", "EngineArgumentError", "ResourceError",
    "DiskError", "SharingError", "StateError", "LOCK",
]

#: The module lock: held around every call into the engine.
LOCK = _threading.RLock()


# ---- Errors -------------------------------------------------------------------


class EngineError(Exception):
    """An error code of the engine: .code (the engine's 16-bit code), .message
    (the engine's own message text) and .context (the table or field)."""

    code: int = 0
    message: str = ""
    context: str = ""

    def __str__(self) -> str:
        return str(self.args[0]) if self.args else self.message


class TableNotFoundError(EngineError, FileNotFoundError):
    """The table, its directory or one of its files is missing (2, 5, 120, 121)."""


class LockedError(EngineError, BlockingIOError):
    """A record or table another program (or this one) holds locked or busy
    (3, 4, 9, 10, 11, 118, 119)."""


class DamagedError(EngineError):
    """Damaged or out-of-date table or index files (6, 7, 8, 13, 96, 122)."""


class KeyViolationError(EngineError):
    """A record with that key exists already (97)."""


class RecordDeletedError(EngineError):
    """Another program deleted the record (50)."""


class WriteProtectedError(EngineError, PermissionError):
    """The table or the disk may only be read, or rights are missing (12, 21, 22, 124)."""


class EngineArgumentError(EngineError, ValueError):
    """The engine refused an argument (30, 31, 33, 73, 74, 75, 81, 83, 95, 99, 108, 117, ...)."""


class ResourceError(EngineError):
    """The engine ran out of something: memory, handles, locks, room (40, 70, 72, 103,
    111, 125, 127, 128, 129)."""


class DiskError(EngineError, OSError):
    """The drive or disk failed (1, 41, 126)."""


class SharingError(EngineError):
    """Network session errors (14, 15, 98, 107, 109, 110, 113, 114)."""


class StateError(EngineError):
    """The engine is not started, started already, or stopped by an earlier fatal
    error (78, 79, 82, 76, 104)."""


_FAMILIES = {
    TableNotFoundError: (2, 5, 120, 121),
    LockedError: (3, 4, 9, 10, 11, 118, 119),
    DamagedError: (6, 7, 8, 13, 96, 122),
    KeyViolationError: (97,),
    RecordDeletedError: (50,),
    WriteProtectedError: (12, 21, 22, 124),
    EngineArgumentError: (30, 31, 33, 73, 74, 75, 81, 83, 86, 89, 94, 95, 99, 101, 102, 105,
                          106, 108, 112, 115, 116, 117, 123),
    ResourceError: (40, 70, 72, 103, 111, 125, 127, 128, 129),
    DiskError: (1, 41, 126),
    SharingError: (14, 15, 98, 107, 109, 110, 113, 114),
    StateError: (76, 78, 79, 82, 104),
}
_CLASS_OF = {code: cls for cls, codes in _FAMILIES.items() for code in codes}
_ERRNO_OF = {TableNotFoundError: _errno.ENOENT, LockedError: _errno.EAGAIN,
             WriteProtectedError: _errno.EACCES, DiskError: _errno.EIO}


def _make_error(code: int, message: str, context: str = "") -> EngineError:
    cls = _CLASS_OF.get(code, EngineError)
    text = f"{message.rstrip()} ({code})" + (f": {context}" if context else "")
    err = cls(text)
    err.code = code
    err.message = message
    err.context = context
    if cls in _ERRNO_OF:
        # OSError's own attributes, so that code catching OSError sees them.
        err.errno = _ERRNO_OF[cls]
        err.strerror = message
        if context:
            err.filename = context
    return err


_native.set_error_factory(_make_error)


def _check(code: int, context: str = "") -> None:
    if code:
        raise _make_error(code, _native.errmsg(code), context)


# ---- Engine state -------------------------------------------------------------

_started = False       # the engine runs (started by us)
_in_session = False    # started by session(), which stops it
_generation = 0        # bumped whenever the engine stops: older handles are gone
_open_tables: "set[Table]" = set()


def _ensure_started() -> None:
    global _started
    if not _started:
        _check(_native.init())
        _started = True


def _forget_handles() -> None:
    global _generation
    for t in list(_open_tables):
        t._native.forget()
    _open_tables.clear()
    _generation += 1


def shutdown() -> None:
    """Stops the engine (KLEXIT): every open table is saved and closed. The next
    open() starts it again. Run at interpreter exit too."""
    global _started, _in_session
    with LOCK:
        if not _started:
            return
        _forget_handles()
        _started = False
        _in_session = False
        _check(_native.exit())


@_contextlib.contextmanager
def session(net_dir: str, net_type: int = 37, user: str = "python"):
    """Starts the engine for sharing tables (KLNETINIT) for the with block and
    stops it after. net_type 37 shares every directory, local ones too; 1 is no
    network. The control file lives in net_dir."""
    global _started, _in_session
    with LOCK:
        if _started:
            raise _make_error(82, _native.errmsg(82), "session() must come before open()")
        if not isinstance(net_type, int) or isinstance(net_type, bool):
            raise TypeError("net_type must be an int")
        _check(_native.netinit(_os.fspath(net_dir), net_type, user))
        _started = True
        _in_session = True
    try:
        yield
    finally:
        shutdown()


def _after_fork_in_child() -> None:
    # The engine itself forgets the parent's session in a child (it is not
    # started there); the package forgets its handles.
    global _started, _in_session, LOCK
    LOCK = _threading.RLock()
    for t in list(_open_tables):
        t._native.forget()
    _open_tables.clear()
    _started = False
    _in_session = False


_os.register_at_fork(after_in_child=_after_fork_in_child)
_atexit.register(shutdown)


def save() -> None:
    """Writes every open table's changes to disk (KLSAVE)."""
    with LOCK:
        _ensure_started()
        _native.save()


def exists(path) -> bool:
    """Whether the table exists (also when another program holds it)."""
    with LOCK:
        _ensure_started()
        return _native.exists(_os.fspath(path))


def check(path) -> "list[str]":
    """Checks the table's files on disk (KLTBLCHECK): the problems found, one
    line each ("<code> <text>"); empty when the table checks clean."""
    with LOCK:
        _ensure_started()
        problems, report = _native.check(_os.fspath(path))
    lines = [line for line in report.splitlines() if line]
    return lines if problems else []


# ---- Tables -------------------------------------------------------------------


class Field(NamedTuple):
    """A field: name, type ("A20", "S", "L", "N", "$", "D"), width in characters
    or bytes, and key (True for the leading key fields)."""

    name: str
    type: str
    width: int
    key: bool


def _currency_decimal(x: float) -> _decimal.Decimal:
    # The shortest text that reads back as the double: 19.99, not the binary
    # expansion of the double nearest to it.
    return _decimal.Decimal(repr(x))


class _Base:
    """What tables and views share: fields, len, iteration, t[i], rows()."""

    _native: Any

    def __init__(self, path, index_field: int, save_every_change: bool, encoding: str,
                 errors: str, currency) -> None:
        if currency not in (float, _decimal.Decimal):
            raise ValueError("currency must be float or decimal.Decimal")
        if not isinstance(encoding, str):
            raise TypeError("encoding must be a str")
        with LOCK:
            _ensure_started()
            self._generation = _generation
            self._native = _native.Handle(_os.fspath(path), index_field, bool(save_every_change),
                                          encoding, errors,
                                          _currency_decimal if currency is _decimal.Decimal
                                          else None)
            _open_tables.add(self)
            nkey = self._native.key_fields()
            self.fields = [Field(n, ty, w, i < nkey)
                           for i, (n, ty, w) in enumerate(self._native.fields())]
            self.Row = _collections.namedtuple("Row", [f.name for f in self.fields], rename=True)
            self._native.set_row_type(self.Row)
        self.encoding = encoding
        self.currency = currency

    # -- state
    @property
    def path(self) -> str:
        """The table's full path without extension."""
        return self._native.path

    @property
    def closed(self) -> bool:
        return not self._native.is_open

    def close(self) -> None:
        """Closes the handle; a table's changes are written (unless the engine
        runs a shared session, where they are written at once)."""
        with LOCK:
            _open_tables.discard(self)
            if self._native.is_open:
                self._native.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc) -> None:
        self.close()

    def __del__(self) -> None:
        try:
            if getattr(self, "_native", None) is not None and self._native.is_open:
                self.close()
        except Exception:
            pass

    def __repr__(self) -> str:
        state = "closed" if self.closed else f"{len(self)} records"
        return f"<{type(self).__name__} {self._native.path!r} {state}>"

    # -- reading
    def __len__(self) -> int:
        with LOCK:
            return self._native.count()

    def _position(self, i: int) -> int:
        """The record number (1-based) of sequence index i."""
        if isinstance(i, bool) or not isinstance(i, int):
            try:
                i = i.__index__()
            except AttributeError:
                raise TypeError(f"record indexes are integers, not {type(i).__name__}") from None
        n = self._native.count()
        j = i + n if i < 0 else i
        if not 0 <= j < n:
            raise IndexError(f"record index {i} out of range ({n} records)")
        return j + 1

    def __getitem__(self, i):
        with LOCK:
            if isinstance(i, slice):
                n = self._native.count()
                start, stop, step = i.indices(n)
                if step == 1:
                    return self._native.fetch(start + 1, max(0, stop - start))
                return [self._native.fetch(k + 1, 1)[0] for k in range(start, stop, step)]
            return self._native.fetch(self._position(i), 1)[0]

    def rows(self, batch: int = 10000) -> Iterator[list]:
        """Yields the records in lists of at most batch rows; each list is read
        in one call, so a scan keeps one batch in memory."""
        if isinstance(batch, bool) or not isinstance(batch, int):
            raise TypeError("batch must be an int")
        if batch < 1:
            raise ValueError("batch must be at least 1")
        next_no = 1
        while True:
            with LOCK:
                n = self._native.count()
                if next_no > n:
                    return
                rows = self._native.fetch(next_no, min(batch, n - next_no + 1))
            if not rows:
                return
            next_no += len(rows)
            yield rows

    def __iter__(self) -> Iterator[tuple]:
        for rows in self.rows(4096):
            yield from rows

    def tuples(self, batch: int = 10000) -> Iterator[tuple]:
        """The records as plain tuples."""
        for rows in self.rows(batch):
            yield from (tuple(r) for r in rows)

    def _find(self, values, nearest: bool):
        with LOCK:
            return self._native.find(values, bool(nearest))

    def where(self, **values) -> Iterator[tuple]:
        """Yields the rows whose fields equal the values (Field=value, ...; None
        for blank), in table order (a view's: in its order), through the engine's
        field search on the first of them."""
        if not values:
            yield from self
            return
        items = list(values.items())
        fields = [self._native.field_index(name) for name, _ in items]
        first, first_value = fields[0], items[0][1]
        others = [(f, v) for f, (_, v) in zip(fields[1:], items[1:])]
        after = 0
        while True:
            with LOCK:
                rows, after, done = self._native.where(first, first_value, others, after, 1000)
            yield from rows
            if done:
                return

    def to_pandas(self):
        """A pandas DataFrame with one column per field: Int16/Int32 for short
        and long, float64 for number and currency (blank NaN), object columns of
        str/None and datetime.date/None."""
        import numpy as np
        import pandas as pd
        with LOCK:
            cols = self._native.columns(1, self._native.count())
        data = {}
        for f, col in zip(self.fields, cols):
            kind = f.type[0]
            if kind in "SL":
                values, mask = col
                dtype = np.int16 if kind == "S" else np.int32
                arr = pd.arrays.IntegerArray(np.frombuffer(values, dtype=dtype).copy(),
                                             np.frombuffer(mask, dtype=np.bool_).copy())
                data[f.name] = pd.Series(arr, copy=False)
            elif kind in "N$":
                data[f.name] = pd.Series(np.frombuffer(col, dtype=np.float64).copy(),
                                         dtype="float64")
            else:
                data[f.name] = pd.Series(col, dtype=object)
        return pd.DataFrame(data, columns=[f.name for f in self.fields])


class View(_Base):
    """A table in the order of a secondary index (Table.view)."""

    def __init__(self, table: "Table", field: str) -> None:
        self.field = field
        number = table._native.field_index(field) + 1
        super().__init__(table.path, number, table._save, table.encoding, table._errors,
                         table.currency)

    def find(self, value, nearest: bool = False):
        """The first row, in the view's order, whose field holds value; with
        nearest=True the first at or after it. None when there is none."""
        return self._find((value,), nearest)


class Table(_Base):
    """An open table: see tableengine.open."""

    def __init__(self, path, *, encoding: str = "cp437", currency=float,
                 save_every_change: bool = False, errors: str = "strict") -> None:
        self._save = save_every_change
        self._errors = errors
        super().__init__(path, 0, save_every_change, encoding, errors, currency)

    def find(self, key, nearest: bool = False):
        """The row whose leading key fields equal key (a tuple of values, or one
        value for one field), or None. nearest=True: the first row at or after
        the key in key order, None past the end. On an unkeyed table the
        leading fields are matched by a scan (nearest is refused there)."""
        if not isinstance(key, (tuple, list)):
            key = (key,)
        return self._find(tuple(key), nearest)

    def view(self, field: str) -> View:
        """The table in the order of field's secondary index (create_index)."""
        return View(self, field)

    # -- writing
    def insert(self, row) -> None:
        """Inserts a row (a sequence of every field's value, or a mapping of field
        names, the rest blank): at its key on a keyed table, after the last
        record on an unkeyed one."""
        with LOCK:
            self._native.insert(row)

    def update(self, index, row=None) -> None:
        """Replaces record index (a sequence index, as t[i]) with row; update(row)
        replaces the table's current record: the one the last find() found or
        the last insert() or update() wrote (reading with t[i], iteration or
        where() moves it too). A mapping changes only the fields it names."""
        with LOCK:
            if row is None:
                self._native.update(0, index)
            else:
                self._native.update(self._position(index), row)

    def delete(self, index) -> None:
        """Deletes record index (a sequence index, as t[i])."""
        with LOCK:
            self._native.delete(self._position(index))

    def __delitem__(self, index) -> None:
        self.delete(index)

    @_contextlib.contextmanager
    def lock(self, index):
        """Locks record index for the with block (a session() is needed): other
        programs' updates, deletes and locks of it give LockedError."""
        with LOCK:
            handle = self._native.lock(self._position(index))
        try:
            yield self
        finally:
            with LOCK:
                if self._native.is_open:
                    self._native.unlock(handle)

    def is_locked(self, index) -> bool:
        """Whether record index is locked (by any program, on a shared table)."""
        with LOCK:
            return self._native.locked(self._position(index))

    def create_index(self, field: str, incremental: bool = True) -> None:
        """Builds the secondary index of field (kept in step with every change
        when incremental, else rebuilt on demand)."""
        with LOCK:
            self._native.create_index(self._native.field_index(field) + 1, bool(incremental))

    def drop_index(self, field: str) -> None:
        """Deletes the secondary index of field."""
        with LOCK:
            self._native.drop_index(self._native.field_index(field) + 1)


def open(path, *, encoding: str = "cp437", currency=float, save_every_change: bool = False,
         errors: str = "strict") -> Table:
    """Opens the table path (a table name without extension: "dir/PARTS").

    encoding: the code page of the alpha fields (cp437). currency: float or
    decimal.Decimal. save_every_change: write the table after every change
    (else at close, save() and the end of the program). errors: how texts the
    code page does not define are decoded ("strict", "replace", ...)."""
    return Table(path, encoding=encoding, currency=currency,
                 save_every_change=save_every_change, errors=errors)


def create(path, fields: Sequence, key: int = 0, *, replace: bool = False,
           max_size: Optional[int] = None, encoding: str = "cp437", currency=float) -> Table:
    """Creates the table path with fields [(name, type), ...] (types "A1".."A255",
    "S", "L", "N", "$", "D"), the first key fields forming its key, and opens it.
    An existing table is replaced only with replace=True. max_size (64, 128 or
    256 MB) sets the block size fit for tables up to that size, for this and
    later tables (the engine's default: 64)."""
    columns = []
    for item in fields:
        if isinstance(item, str) or len(item) != 2:
            raise TypeError("fields are (name, type) pairs")
        name, ftype = item
        if not isinstance(name, str) or not isinstance(ftype, str):
            raise TypeError("field names and types are str")
        columns.append((name, ftype))
    if isinstance(key, bool) or not isinstance(key, int):
        raise TypeError("key must be an int (the number of leading key fields)")
    if max_size is not None and max_size not in (64, 128, 256):
        raise ValueError("max_size is 64, 128 or 256 (MB)")
    with LOCK:
        _ensure_started()
        if max_size is not None:
            _native.set_max_size(max_size)
        _native.create(_os.fspath(path), columns, key, bool(replace))
    return open(path, encoding=encoding, currency=currency)


def read_frame(path, **options):
    """The table path as a pandas DataFrame (Table.to_pandas)."""
    with open(path, **options) as t:
        return t.to_pandas()
