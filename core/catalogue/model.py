"""Building blocks of the message catalogue (pure data, no logic beyond validation)."""
from dataclasses import dataclass, field as dc_field
from typing import Optional

# Type expressions used in Field.type:
#   u8 u16 u32 u64 i8 i16 i32 i64 f32 f64 bool string bytes
#   seq<X>            a sequence (count travels)
#   array<N,X>        exactly N elements (no count)
#   optional<X>
#   Quaternion<f32> / Quaternion<f64>   the two quaternion instances
#   <RecordName> / <EnumName>


@dataclass
class Field:
    name: str
    type: str
    description: Optional[str] = None   # only where the JSON Schema documents carry one
    default: Optional[object] = None    # only where the type has a default value


@dataclass
class EnumValue:
    name: str
    description: Optional[str] = None


@dataclass
class Enum:
    name: str
    values: list
    description: Optional[str] = None


@dataclass
class Record:
    """A record. `schema_id` is None for the nested records that never travel alone."""
    name: str
    module: str                      # snake-case module name, stored as given (not derived)
    fields: list
    schema_id: Optional[int] = None
    description: Optional[str] = None
    # Which operations the type has. Every record has a JSON Schema fragment.
    decode: bool = True              # compact decode
    payload_encode: bool = False     # fixed-region compact writer (payload encoder types)
    json: bool = True                # JSON writer/reader
    py_class: bool = False           # Python value class
    # Rows of the Python path API's dispatch by schema identifier: "device" (GET, SUBSCRIBE, SET
    # and PUBLISH of a device resource), "computed" (SUBSCRIBE of a host-computed output), or none.
    py_rows: Optional[str] = None
    generic: bool = False            # fields typed "T"; used as Name<f32> / Name<f64>
