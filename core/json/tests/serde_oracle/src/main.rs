//! Reference side of the JSON differential test. Reads one request per line on stdin and prints
//! one answer line per request, in the same protocol as the C++ driver:
//!   w32 HEX8 / w64 HEX16      -> JSON text of the float with these bits
//!   r32 TEXT / r64 TEXT       -> "ok HEXBITS" or "err MESSAGE at line L column C"
//!   doc TYPE HEXBYTES         -> "ok RE-ENCODED-JSON" or "err ..."
//!   ws HEXBYTES               -> JSON text of the UTF-8 string
use serde::de::Deserializer;
use serde::{Deserialize, Serialize, Serializer};
use std::io::{self, BufRead, Write};

// Float fields as serde reads them: null (what the writer makes of a non-finite value) is refused.
#[derive(Debug, Clone, Copy)]
struct F32(f32);
#[derive(Debug, Clone, Copy)]
struct F64(f64);

macro_rules! plain_float {
    ($t:ident, $f:ty, $name:literal) => {
        impl Serialize for $t {
            fn serialize<S: Serializer>(&self, s: S) -> Result<S::Ok, S::Error> {
                self.0.serialize(s)
            }
        }
        impl<'de> Deserialize<'de> for $t {
            fn deserialize<D: Deserializer<'de>>(d: D) -> Result<Self, D::Error> {
                <$f>::deserialize(d).map($t)
            }
        }
    };
}
plain_float!(F32, f32, "f32");
plain_float!(F64, f64, "f64");

#[derive(Serialize, Deserialize)]
struct Header {
    seq: u32,
    timestamp_us: u64,
    frame_id: String,
}

#[derive(Serialize, Deserialize)]
struct Sample {
    header: Header,
    nid: u8,
    #[serde(deserialize_with = "F32::deserialize")]
    pos: F32,
    #[serde(deserialize_with = "F64::deserialize")]
    vel: F64,
    rev: [u8; 4],
    data: Vec<F32>,
    raw: Vec<u8>,
    ok: bool,
    temp: i16,
    count: i64,
    hist: Vec<Header>,
    cov: [F64; 3],
}

#[derive(Serialize, Deserialize)]
struct One {
    x: u16,
}

#[derive(Serialize, Deserialize)]
struct Node {
    kids: Vec<Node>,
}

fn hex_decode(s: &str) -> Vec<u8> {
    (0..s.len() / 2).map(|i| u8::from_str_radix(&s[2 * i..2 * i + 2], 16).unwrap()).collect()
}

fn answer<T: Serialize + for<'de> Deserialize<'de>>(bytes: &[u8]) -> String {
    match serde_json::from_slice::<T>(bytes) {
        Ok(v) => format!("ok {}", serde_json::to_string(&v).unwrap()),
        Err(e) => format!("err {}", e),
    }
}

fn doc(ty: &str, bytes: &[u8]) -> String {
    match ty {
        "u8" => answer::<u8>(bytes),
        "u16" => answer::<u16>(bytes),
        "u32" => answer::<u32>(bytes),
        "u64" => answer::<u64>(bytes),
        "i8" => answer::<i8>(bytes),
        "i16" => answer::<i16>(bytes),
        "i32" => answer::<i32>(bytes),
        "i64" => answer::<i64>(bytes),
        "f32" => answer::<F32>(bytes),
        "f64" => answer::<F64>(bytes),
        "bool" => answer::<bool>(bytes),
        "string" => answer::<String>(bytes),
        "bytes" => answer::<Vec<u8>>(bytes),
        "vec_f32" => answer::<Vec<F32>>(bytes),
        "arr_u8_4" => answer::<[u8; 4]>(bytes),
        "Header" => answer::<Header>(bytes),
        "Sample" => answer::<Sample>(bytes),
        "One" => answer::<One>(bytes),
        "Node" => answer::<Node>(bytes),
        _ => panic!("unknown type {ty}"),
    }
}

fn main() {
    let stdin = io::stdin();
    let stdout = io::stdout();
    let mut out = io::BufWriter::new(stdout.lock());
    for line in stdin.lock().lines() {
        let line = line.unwrap();
        let (mode, rest) = line.split_once(' ').unwrap_or((line.as_str(), ""));
        let reply = match mode {
            "w32" => serde_json::to_string(&f32::from_bits(u32::from_str_radix(rest, 16).unwrap())).unwrap(),
            "w64" => serde_json::to_string(&f64::from_bits(u64::from_str_radix(rest, 16).unwrap())).unwrap(),
            "r32" => match serde_json::from_str::<F32>(rest) {
                Ok(v) => format!("ok {:08x}", v.0.to_bits()),
                Err(e) => format!("err {}", e),
            },
            "r64" => match serde_json::from_str::<F64>(rest) {
                Ok(v) => format!("ok {:016x}", v.0.to_bits()),
                Err(e) => format!("err {}", e),
            },
            "doc" => {
                let (ty, hex) = rest.split_once(' ').unwrap_or((rest, ""));
                doc(ty, &hex_decode(hex))
            }
            "ws" => serde_json::to_string(&String::from_utf8(hex_decode(rest)).unwrap()).unwrap(),
            _ => panic!("unknown request {mode}"),
        };
        writeln!(out, "{}", reply).unwrap();
    }
}
