//! Zenoh's own log records, handed to the host's logger through two C callbacks: `enabled`
//! decides per record (level, target) before anything is formatted, `write` receives the record.
//! Levels: 1 error, 2 warn, 3 info, 4 debug, 5 trace. Texts are UTF-8, not NUL-terminated.

use std::ffi::c_char;
use std::fmt::Write as _;

use tracing::field::{Field, Visit};
use tracing::span;
use tracing::subscriber::Interest;
use tracing::{Event, Level, Metadata, Subscriber};

pub type kz_log_enabled_fn = extern "C" fn(level: u8, target: *const c_char, target_len: usize) -> bool;
pub type kz_log_write_fn =
    extern "C" fn(level: u8, target: *const c_char, target_len: usize, msg: *const c_char, msg_len: usize);

struct Hook {
    enabled: kz_log_enabled_fn,
    write: kz_log_write_fn,
}

fn level_code(l: &Level) -> u8 {
    match *l {
        Level::ERROR => 1,
        Level::WARN => 2,
        Level::INFO => 3,
        Level::DEBUG => 4,
        Level::TRACE => 5,
    }
}

/// The message first, then the other fields as ` name=value`.
#[derive(Default)]
struct Text(String);

impl Visit for Text {
    fn record_str(&mut self, field: &Field, value: &str) {
        if field.name() == "message" {
            self.0.insert_str(0, value);
        } else {
            let _ = write!(self.0, " {}={}", field.name(), value);
        }
    }
    fn record_debug(&mut self, field: &Field, value: &dyn std::fmt::Debug) {
        if field.name() == "message" {
            self.0.insert_str(0, &format!("{:?}", value));
        } else {
            let _ = write!(self.0, " {}={:?}", field.name(), value);
        }
    }
}

impl Subscriber for Hook {
    fn register_callsite(&self, _: &'static Metadata<'static>) -> Interest {
        // The host's level can change at any time: ask on every record.
        Interest::sometimes()
    }
    fn enabled(&self, m: &Metadata<'_>) -> bool {
        let t = m.target();
        (self.enabled)(level_code(m.level()), t.as_ptr() as *const c_char, t.len())
    }
    fn new_span(&self, _: &span::Attributes<'_>) -> span::Id {
        span::Id::from_u64(1)
    }
    fn record(&self, _: &span::Id, _: &span::Record<'_>) {}
    fn record_follows_from(&self, _: &span::Id, _: &span::Id) {}
    fn event(&self, e: &Event<'_>) {
        let mut text = Text::default();
        e.record(&mut text);
        let m = e.metadata();
        let t = m.target();
        (self.write)(
            level_code(m.level()),
            t.as_ptr() as *const c_char,
            t.len(),
            text.0.as_ptr() as *const c_char,
            text.0.len(),
        );
    }
    fn enter(&self, _: &span::Id) {}
    fn exit(&self, _: &span::Id) {}
}

/// Installs the process's one receiver of zenoh's records. Gives 0, or -1 when a receiver is
/// already installed or a callback is missing.
#[no_mangle]
pub extern "C" fn kz_log_install(enabled: Option<kz_log_enabled_fn>, write: Option<kz_log_write_fn>) -> i32 {
    match (enabled, write) {
        (Some(enabled), Some(write)) => match tracing::subscriber::set_global_default(Hook { enabled, write }) {
            Ok(()) => 0,
            Err(_) => -1,
        },
        _ => -1,
    }
}
