"""zat's settings, read and checked by zat's own rules, on the client, before any cluster.

The job must refuse exactly what zat refuses and sort exactly what zat would sort, so this is
zat's command line, the completion of the settings from the input, the summary and the check,
step for step (the tests hold the verdicts and the summaries against zat's for a table of
command lines):

1. `parse_command_line`: the arguments are walked from the last to the first, so for an
   option given twice the leftmost wins and among several file names the first is the input.
   The option letter is the second byte with bits 0x20 and 0x80 cleared (lower case acts as
   upper case, "/+" becomes 0x0B). Numbers never fail: blanks, one sign, digits modulo 2^32.
   After the walk: no input is code 10, no /R without /D code 8, /R with /D code 9. An
   unknown letter is code 7 at once, during the walk, so it wins over those.
2. `prepare_input`: the input is opened for reading and writing (code 2, also for anything
   but a regular file); a DBF table's header gives the record length and the field lookup
   the key column; then the defaults of the key length (the rest of the record, in 32-bit
   arithmetic) and of the record count (the DBF count, or the whole records of the file).
3. `print_settings` and `settings_usable`: the summary is printed in full, then settings that
   cannot work are code 7: no record length, no buffer, a key that does not lie inside the
   record, or record length x records in buffer beyond 32 bits.
4. An existing output that is not a regular file is code 6, before any work.

zat-dask never pauses: /P is accepted and changes nothing, and an empty line follows the
summary as after zat /P. /+ shows "+ DEBUG MODE" and keeps the work directory.
"""

import os
import stat

from . import dbf
from .termination import (INCOMPATIBLE_ARGS, INVALID_ARGUMENT, MISSING_INPUT_NAME,
                          MISSING_LENGTH, OPEN_FAILED, READ_FAILED, RENAME_FAILED, JobEnd,
                          from_os_error, say)

OPTION_MASK = 0x5F
DEBUG_OPTION = ord("+") & OPTION_MASK  # 0x0B
UINT32 = 0xFFFFFFFF
FIELD_NAME_MAX = 10


class SortSettings:
    """All settings of a job, with zat's defaults. 0 in record_length, key_length and
    total_records means "not given" until `prepare_input` fills in the defaults."""

    def __init__(self):
        self.output_name = b"ZAT.OUT"  # /O: the rest of the argument, possibly empty
        self.debug_mode = False        # /+: the work directory is kept
        self.direction = 1             # /V negates: > 0 ascending, otherwise descending
        self.dbf_mode = False          # /D: the input is a DBF table
        self.ignore_case = 0           # /I complements: 0 or all bits set
        self.records_in_buffer = 10240  # /B: zat's chunk size in every bucket's sort
        self.record_length = 0         # /R, or the record bytes of the DBF header
        self.key_column = 0            # /C, or the field lookup
        self.key_length = 0            # /L; 0 = rest of the record from key_column
        self.start_record = 0          # /S: first record to sort, counted from 0
        self.total_records = 0         # /T, or the record count of the input
        self.field_name = b""          # /Dname: at most 10 bytes


def convert_number(text):
    """The value of a numeric option; never fails, wraps modulo 2^32 (/B-1 is 4294967295)."""
    i = 0
    while i < len(text) and (text[i] == 0x20 or 0x09 <= text[i] <= 0x0D):
        i += 1
    negative = i < len(text) and text[i] == ord("-")
    if i < len(text) and text[i] in b"+-":
        i += 1
    value = 0
    while i < len(text) and 0x30 <= text[i] <= 0x39:
        value = (value * 10 + text[i] - 0x30) & UINT32
        i += 1
    return (-value) & UINT32 if negative else value


_NUMERIC = {
    ord("R"): "record_length",
    ord("C"): "key_column",
    ord("L"): "key_length",
    ord("S"): "start_record",
    ord("T"): "total_records",
    ord("B"): "records_in_buffer",
}


def _apply_option(s, arg):
    letter = (arg[1] if len(arg) > 1 else 0) & OPTION_MASK  # a lone "/" masks to 0
    value = arg[2:]
    if letter == DEBUG_OPTION:
        s.debug_mode = True
    elif letter in _NUMERIC:
        setattr(s, _NUMERIC[letter], convert_number(value))
    elif letter == ord("D"):
        s.dbf_mode = True
        s.field_name = value[:FIELD_NAME_MAX]  # longer names are cut without a message
    elif letter == ord("I"):
        s.ignore_case = ~s.ignore_case & UINT32
    elif letter == ord("O"):
        s.output_name = value
    elif letter == ord("P"):
        pass  # never a pause
    elif letter == ord("V"):
        s.direction = -s.direction
    else:
        raise JobEnd(INVALID_ARGUMENT)


def parse_command_line(args):
    """Applies zat's arguments (bytes, the command's name not among them) and returns
    (settings, input name). Requires at least one argument."""
    s = SortSettings()
    input_name = None
    for arg in reversed(args):
        if arg[:1] != b"/":
            input_name = arg  # "-R10" is a file name too
        else:
            _apply_option(s, arg)
    if input_name is None:
        raise JobEnd(MISSING_INPUT_NAME)
    if s.record_length == 0 and not s.dbf_mode:
        raise JobEnd(MISSING_LENGTH)
    if s.record_length != 0 and s.dbf_mode:
        raise JobEnd(INCOMPATIBLE_ARGS)
    return s, input_name


class Input:
    """The input as the check found it: its length, and the DBF header of a table."""

    def __init__(self, name, length, header):
        self.name = name
        self.length = length
        self.header = header

    @property
    def data_offset(self):
        return self.header.header_length if self.header else 0


def prepare_input(s, name):
    """Opens the input as zat does, reads a table's header and field, completes the settings.
    Returns the Input; the file is closed again (the workers open it themselves)."""
    try:
        fd = os.open(name, os.O_RDWR)
    except OSError as error:
        raise from_os_error(error, OPEN_FAILED, name) from None
    try:
        info = os.fstat(fd)
        if not stat.S_ISREG(info.st_mode):
            raise JobEnd(OPEN_FAILED, name, "not a regular file")
        header = None
        if s.dbf_mode:
            header = dbf.read_dbf_header(fd, name)
            if s.record_length == 0:
                s.record_length = header.record_bytes
            dbf.locate_dbf_field(fd, name, s.field_name, s)
        if s.key_length == 0:
            s.key_length = (s.record_length - s.key_column) & UINT32
        if s.total_records == 0 and s.record_length != 0:
            if s.dbf_mode:
                s.total_records = header.record_count
            else:
                s.total_records = info.st_size // s.record_length
        return Input(name, info.st_size, header)
    except OSError as error:
        raise from_os_error(error, READ_FAILED, name) from None
    finally:
        os.close(fd)


def settings_usable(s):
    if s.record_length == 0 or s.records_in_buffer == 0:
        return False
    if s.key_column >= s.record_length or s.key_length > s.record_length:
        return False
    if s.key_column + s.key_length > s.record_length:
        return False
    return s.record_length * s.records_in_buffer <= UINT32


def print_settings(s, input_name):
    """Prints zat's summary, then ends the job with code 7 when the settings cannot work."""
    marker = b"(DBF)" if s.dbf_mode else b"     "
    say(b"* Input file:   " + marker + input_name)
    say(b"* Output file:  " + marker + s.output_name)
    say(f"* Length of record:  {s.record_length}")
    say(f"* Sort at column:    {s.key_column}")
    say(f"* Sort length:       {s.key_length}")
    say(f"* Start record:      {s.start_record}")
    say(f"* Total records:     {s.total_records}")
    say(f"* Records in buffer: {s.records_in_buffer}")
    say("* Case:              " + ("insitive" if s.ignore_case else "sensitive"))
    say("* Sort order:        " + ("ascending" if s.direction > 0 else "descending"))
    if s.dbf_mode and s.field_name:
        say(b'* Name of field dbf: "' + s.field_name + b'"')
    if s.debug_mode:
        say()
        say("+ DEBUG MODE")
    if not settings_usable(s):
        raise JobEnd(INVALID_ARGUMENT)
    say()


def refuse_non_regular_target(name):
    """Code 6 when the output exists and is not a regular file: the final rename must never
    replace a directory or a device."""
    try:
        info = os.stat(name)
    except OSError:
        return
    if not stat.S_ISREG(info.st_mode):
        raise JobEnd(RENAME_FAILED, name, "not a regular file")


def selected_records(s, source):
    """The number of records the sort gets: /T of them from /S on, as far as the file holds
    whole records (zat drops a trailing partial record and stops at the end of the file)."""
    first = source.data_offset + s.start_record * s.record_length
    available = max(0, source.length - first) // s.record_length
    return min(s.total_records, available)
