//! Helpers shared by every C entry of the crate: error texts out, panics as texts, byte views in.

use std::ffi::{c_char, CString};
use std::panic::{catch_unwind, AssertUnwindSafe};
use std::sync::{Once, OnceLock};

/// Receives the text of each panic of the crate (UTF-8, not NUL-terminated).
pub type kz_panic_fn = extern "C" fn(msg: *const c_char, msg_len: usize);

static PANIC_SINK: OnceLock<kz_panic_fn> = OnceLock::new();

/// Replaces the default panic hook, which writes to standard error: a panic's text goes to the
/// host's receiver once one is installed, and nowhere before.
fn route_panics() {
    static HOOK: Once = Once::new();
    HOOK.call_once(|| {
        std::panic::set_hook(Box::new(|info| {
            if let Some(sink) = PANIC_SINK.get() {
                let text = info.to_string();
                sink(text.as_ptr() as *const c_char, text.len());
            }
        }))
    });
}

/// Runs `f` as every C entry must: a panic is caught, never unwound into C nor printed.
pub(crate) fn catch<R>(f: impl FnOnce() -> R) -> std::thread::Result<R> {
    route_panics();
    catch_unwind(AssertUnwindSafe(f))
}

/// Runs the body of a C entry: a panic becomes the entry's failure value, with its text in `err`
/// when the entry has one (the panic hook has routed it to the log already).
pub(crate) unsafe fn entry<R>(err: *mut *mut c_char, failed: R, who: &str, f: impl FnOnce() -> R) -> R {
    match catch(f) {
        Ok(r) => r,
        Err(p) => {
            set_err(err, panic_text(who, p));
            failed
        }
    }
}

/// Installs the process's one receiver of panic texts. Gives 0, or -1 when one is installed
/// already or `write` is missing.
#[no_mangle]
pub extern "C" fn kz_panic_install(write: Option<kz_panic_fn>) -> i32 {
    route_panics();
    match write {
        Some(w) if PANIC_SINK.set(w).is_ok() => 0,
        _ => -1,
    }
}

/// Hands `msg` to the caller as a C string it frees with the crate's free call.
pub(crate) unsafe fn set_err(err: *mut *mut c_char, msg: impl std::fmt::Display) {
    if err.is_null() {
        return;
    }
    let text = msg.to_string().replace('\0', " ");
    *err = CString::new(text).unwrap_or_default().into_raw();
}

/// The text of a caught panic, naming the part of the crate that panicked.
pub(crate) fn panic_text(who: &str, p: Box<dyn std::any::Any + Send>) -> String {
    if let Some(s) = p.downcast_ref::<&str>() {
        format!("{who} panicked: {s}")
    } else if let Some(s) = p.downcast_ref::<String>() {
        format!("{who} panicked: {s}")
    } else {
        format!("{who} panicked")
    }
}

/// A view of the caller's bytes; null or empty gives an empty slice.
pub(crate) unsafe fn bytes<'a>(p: *const u8, len: usize) -> &'a [u8] {
    if p.is_null() || len == 0 {
        &[]
    } else {
        std::slice::from_raw_parts(p, len)
    }
}
