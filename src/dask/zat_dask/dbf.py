"""The DBF header and the field lookup, read once on the client, by zat's rules.

A DBF table is a header area followed by fixed-length records. The area starts with a 32-byte
leading header and 32-byte field descriptors from offset 32, ended by a unit whose first byte
is below 0x20; each record is a deletion-flag byte and the field values back to back.

    leading header   offset  width  field
                     4       4      record count   (unsigned, little-endian)
                     8       2      header length  (file offset of record 0)
                     10      2      record bytes   (deletion flag included)
    field descriptor 0       11     name, zero-padded
                     16      1      length of the value in each record

The whole area is kept: the output table is this area with the count of the records sorted,
followed by the sorted records, so it is right even when the output replaces the input.
Failures end the job with zat's codes: 4 for a header or list cut short by the end of the
file or a header length below 32, 11 for a name that no field has.
"""

import os

from .termination import FIELD_NOT_FOUND, READ_FAILED, JobEnd, from_os_error, say

HEADER_SIZE = 32
DESCRIPTOR_SIZE = 32
RECORD_COUNT_OFFSET = 4
HEADER_LENGTH_OFFSET = 8
RECORD_BYTES_OFFSET = 10
FIELD_NAME_WIDTH = 11
FIELD_LENGTH_OFFSET = 16
LIST_END_BELOW = 0x20


class DbfHeader:
    """The header area of the input table and the three numbers the sort uses."""

    def __init__(self, area):
        self.area = area
        self.record_count = int.from_bytes(area[4:8], "little")
        self.header_length = int.from_bytes(area[8:10], "little")
        self.record_bytes = int.from_bytes(area[10:12], "little")

    def with_count(self, count):
        """The header area with `count` stored as the record count."""
        area = bytearray(self.area)
        area[RECORD_COUNT_OFFSET:RECORD_COUNT_OFFSET + 4] = (count & 0xFFFFFFFF).to_bytes(4, "little")
        return bytes(area)


def _read_exact(fd, name, size, offset):
    try:
        data = os.pread(fd, size, offset)
    except OSError as error:
        raise from_os_error(error, READ_FAILED, name) from None
    if len(data) != size:
        raise JobEnd(READ_FAILED, name, "unexpected end of file")
    return data


def read_dbf_header(fd, name):
    """Prints "> Read dbf-header for NAME..." and reads the whole header area."""
    say(b"> Read dbf-header for " + name + b"...")
    leading = _read_exact(fd, name, HEADER_SIZE, 0)
    header_length = int.from_bytes(leading[8:10], "little")
    if header_length < HEADER_SIZE:
        raise JobEnd(READ_FAILED, name, "invalid DBF header")
    rest = _read_exact(fd, name, header_length - HEADER_SIZE, HEADER_SIZE)
    return DbfHeader(leading + rest)


def _fold_ascii(byte):
    return byte + 0x20 if 0x41 <= byte <= 0x5A else byte


def field_name_matches(field_name, descriptor_name):
    """Equal up to and including a zero byte, with A..Z counting as a..z on both sides and
    every other byte unchanged; a name filling all 11 bytes never matches."""
    wanted = field_name + b"\0"
    for i in range(FIELD_NAME_WIDTH):
        if i >= len(wanted):
            return False
        if _fold_ascii(wanted[i]) != _fold_ascii(descriptor_name[i]):
            return False
        if wanted[i] == 0:
            return True
    return False


def locate_dbf_field(fd, name, field_name, settings):
    """With a non-empty `field_name`, sets settings.key_column to the field's first byte in a
    record (and record_length to the field's length when it is still 0). The list is not
    bounded by the header length: it runs on until a unit below 0x20, a match, or the end of
    the file, as zat reads it."""
    if not field_name:
        return
    say("> Prepare name of field...")
    column = 1  # byte 0 of a record is the deletion flag
    offset = HEADER_SIZE
    while True:
        descriptor = _read_exact(fd, name, DESCRIPTOR_SIZE, offset)
        offset += DESCRIPTOR_SIZE
        if descriptor[0] < LIST_END_BELOW:
            raise JobEnd(FIELD_NOT_FOUND)
        if field_name_matches(field_name, descriptor):
            if settings.record_length == 0:
                settings.record_length = descriptor[FIELD_LENGTH_OFFSET]
            settings.key_column = min(column, 0xFFFFFFFF)  # beyond any record: refused later
            return
        column += descriptor[FIELD_LENGTH_OFFSET]
