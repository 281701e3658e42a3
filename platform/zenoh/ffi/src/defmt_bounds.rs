//! A dry run of a deferred-format frame in front of the crate's decoder. The decoder reserves a
//! slice's elements before reading them (a 4-byte count of 0xFFFFFFFF asks for well over 100 GB)
//! and recurses once per nested format without a limit; an allocation failure aborts and a stack
//! overflow kills the process, neither can be caught. This walk reads the frame the way the decoder
//! does, allocating nothing per element, and refuses it before the decoder sees it when:
//! - a count (slice or array length, from the frame or from the table) exceeds the bytes left;
//! - the frame's elements together exceed the frame's length (zero-sized elements cost no bytes,
//!   so nested slices of them would otherwise multiply);
//! - formats nest deeper than `MAX_DEPTH`.

use std::collections::BTreeMap;

use defmt_decoder::{DecodeError, Table};
use defmt_parser::{Fragment, Parameter, ParserMode, Type};
use serde::Deserialize;

/// Nesting of formats inside formats (struct in struct, slice of enums, ...). Firmware types
/// nest a handful deep; each level costs a few stack frames of the decoder and the formatter.
pub const MAX_DEPTH: usize = 32;

/// The table's format strings by index, read once when the table is loaded (the crate keeps its
/// own private). `leveled` marks log sites; nested formats must be entries without a level.
pub struct Formats {
    timestamp: Option<String>,
    entries: BTreeMap<usize, (bool, String)>,
}

// The crate's table is serialisable; a copy of the parts we need is taken through RON (its
// bitflags map has structured keys, which JSON cannot carry).
#[derive(Deserialize)]
struct TableCopy {
    timestamp: Option<EntryCopy>,
    entries: BTreeMap<usize, EntryCopy>,
}
#[derive(Deserialize)]
struct EntryCopy {
    string: StringCopy,
}
#[derive(Deserialize)]
struct StringCopy {
    tag: TagCopy,
    string: String,
}
#[derive(Deserialize)]
enum TagCopy {
    Prim,
    Derived,
    Bitflags,
    Write,
    Str,
    Timestamp,
    BitflagsValue,
    Println,
    Trace,
    Debug,
    Info,
    Warn,
    Error,
}

impl Formats {
    pub fn of(table: &Table) -> Result<Formats, String> {
        let text = ron::to_string(table).map_err(|e| format!("table copy: {e}"))?;
        let copy: TableCopy = ron::from_str(&text).map_err(|e| format!("table copy: {e}"))?;
        let leveled = |t: &TagCopy| {
            matches!(t, TagCopy::Trace | TagCopy::Debug | TagCopy::Info | TagCopy::Warn | TagCopy::Error)
        };
        Ok(Formats {
            timestamp: copy.timestamp.map(|e| e.string.string),
            entries: copy
                .entries
                .into_iter()
                .map(|(i, e)| (i, (leveled(&e.string.tag), e.string.string)))
                .collect(),
        })
    }
}

struct Walk<'a> {
    formats: &'a Formats,
    bytes: &'a [u8],
    elements_left: usize,
}

type R<T> = Result<T, DecodeError>;

impl<'a> Walk<'a> {
    fn take(&mut self, n: usize) -> R<&'a [u8]> {
        if self.bytes.len() < n {
            return Err(DecodeError::UnexpectedEof);
        }
        let (head, rest) = self.bytes.split_at(n);
        self.bytes = rest;
        Ok(head)
    }
    fn uint(&mut self, n: usize) -> R<u64> {
        let b = self.take(n)?;
        Ok(b.iter().rev().fold(0u64, |v, &x| (v << 8) | u64::from(x)))
    }
    fn count(&mut self, n: usize) -> R<()> {
        if n > self.bytes.len() {
            return Err(DecodeError::UnexpectedEof);
        }
        if n > self.elements_left {
            return Err(DecodeError::Malformed);
        }
        self.elements_left -= n;
        Ok(())
    }
    fn nested_format(&mut self) -> R<&'a str> {
        let index = self.uint(2)? as usize;
        match self.formats.entries.get(&index) {
            Some((false, s)) => Ok(s.as_str()),
            _ => Err(DecodeError::Malformed),
        }
    }
    fn variant(&mut self, format: &'a str) -> R<&'a str> {
        let pipes = format.matches('|').count();
        let width = if pipes <= 0xFF {
            1
        } else if pipes <= 0xFFFF {
            2
        } else if pipes <= 0xFFFF_FFFF {
            4
        } else {
            8
        };
        let d = self.uint(width)?;
        usize::try_from(d).ok().and_then(|d| format.split('|').nth(d)).ok_or(DecodeError::Malformed)
    }
    fn elements(&mut self, n: usize, depth: usize) -> R<()> {
        self.count(n)?;
        let format = self.nested_format()?;
        let is_enum = format.contains('|');
        for _ in 0..n {
            let f = if is_enum { self.variant(format)? } else { format };
            self.format(f, depth + 1)?;
        }
        Ok(())
    }

    fn format(&mut self, format: &'a str, depth: usize) -> R<()> {
        if depth > MAX_DEPTH {
            return Err(DecodeError::Malformed);
        }
        for p in params(format)? {
            match p.ty {
                Type::I8 | Type::U8 | Type::Bool => {
                    let v = self.uint(1)?;
                    if matches!(p.ty, Type::Bool) && v > 1 {
                        return Err(DecodeError::Malformed);
                    }
                }
                Type::I16 | Type::U16 | Type::IStr => {
                    self.take(2)?;
                }
                Type::I32 | Type::U32 | Type::Isize | Type::Usize | Type::F32 | Type::Char => {
                    self.take(4)?;
                }
                Type::I64 | Type::U64 | Type::F64 => {
                    self.take(8)?;
                }
                Type::I128 | Type::U128 => {
                    self.take(16)?;
                }
                Type::BitField(ref r) => {
                    if r.end == 0 || r.start >= r.end {
                        return Err(DecodeError::Malformed);
                    }
                    let size = usize::from((r.end - 1) / 8) - usize::from(r.start / 8) + 1;
                    let width = match size {
                        1 => 1,
                        2 => 2,
                        3..=4 => 4,
                        5..=8 => 8,
                        9..=16 => 16,
                        _ => return Err(DecodeError::Malformed),
                    };
                    self.take(width)?;
                }
                Type::Str | Type::U8Slice => {
                    let n = self.uint(4)? as usize;
                    self.take(n)?;
                }
                Type::U8Array(n) => {
                    self.take(n)?;
                }
                Type::FormatSlice => {
                    let n = self.uint(4)? as usize;
                    self.elements(n, depth)?;
                }
                Type::FormatArray(n) => self.elements(n, depth)?,
                Type::Format => {
                    let f = self.nested_format()?;
                    let f = if f.contains('|') { self.variant(f)? } else { f };
                    self.format(f, depth + 1)?;
                }
                Type::Debug | Type::Display => {
                    let end = self.bytes.iter().position(|&b| b == 0xFF).ok_or(DecodeError::UnexpectedEof)?;
                    self.take(end + 1)?;
                }
                Type::FormatSequence => loop {
                    let index = self.uint(2)? as usize;
                    if index == 0 {
                        break;
                    }
                    self.count(1)?;
                    let f = match self.formats.entries.get(&index) {
                        Some((false, s)) => s.as_str(),
                        _ => return Err(DecodeError::Malformed),
                    };
                    self.format(f, depth + 1)?;
                },
            }
        }
        Ok(())
    }
}

/// The parameters in the order the decoder reads them: bitfields of one index merged into one
/// read, then sorted by index with one read per index.
fn params(format: &str) -> R<Vec<Parameter>> {
    let mut ps: Vec<Parameter> = defmt_parser::parse(format, ParserMode::ForwardsCompatible)
        .map_err(|_| DecodeError::Malformed)?
        .into_iter()
        .filter_map(|f| match f {
            Fragment::Parameter(p) => Some(p),
            Fragment::Literal(_) => None,
        })
        .collect();
    let mut merged = Vec::new();
    let mut bit_indices: Vec<usize> =
        ps.iter().filter(|p| matches!(p.ty, Type::BitField(_))).map(|p| p.index).collect();
    bit_indices.sort_unstable();
    bit_indices.dedup();
    for index in bit_indices {
        let group = ps.iter().filter(|p| p.index == index && matches!(p.ty, Type::BitField(_)));
        let (lo, hi) = defmt_parser::get_max_bitfield_range(group).ok_or(DecodeError::Malformed)?;
        merged.push(Parameter { index, ty: Type::BitField(lo..hi), hint: None });
        ps.retain(|p| !(p.index == index && matches!(p.ty, Type::BitField(_))));
    }
    ps.append(&mut merged);
    ps.sort_by_key(|p| p.index);
    ps.dedup_by(|a, b| a.index == b.index);
    Ok(ps)
}

/// Walks one decoded (un-rzCOBSed) frame: log-site index, the table's timestamp, the arguments.
pub fn check(formats: &Formats, frame: &[u8]) -> R<()> {
    let mut w = Walk { formats, bytes: frame, elements_left: frame.len() };
    let index = w.uint(2)? as usize;
    if let Some(ts) = &formats.timestamp {
        w.format(ts, 0)?;
    }
    let format = formats.entries.get(&index).map(|(_, s)| s.as_str()).ok_or(DecodeError::Malformed)?;
    w.format(format, 0)
}
