//! C ABI over the zenoh crate. Only translation lives here: no policy, no retries, no threads of
//! our own. Every entry runs under `abi::entry`: a panic (zenoh's runtimes panic when the system
//! gives them no thread) becomes the entry's error instead of unwinding into C, which aborts. Every callback registration takes (call, drop, ctx): `call` runs on zenoh's threads,
//! `drop` runs exactly once when zenoh releases the callback (undeclared, query finished, session
//! closed), so the C++ side can free `ctx` and learn that no more calls will come.
//!
//! Errors: functions that can fail take `err: *mut *mut c_char`; on failure they store a string
//! allocated here (free it with `kz_string_free`) and return null / a negative value.

#![allow(clippy::missing_safety_doc, non_camel_case_types)]

mod abi;
mod log_hook;
pub mod mcap_writer;
pub mod defmt_decode;

use std::ffi::{c_char, c_void, CStr, CString};
use std::ptr;
use std::time::Duration;

use abi::set_err;
use zenoh::bytes::ZBytes;
use zenoh::config::EndPoint;
use zenoh::key_expr::KeyExpr;
use zenoh::liveliness::LivelinessToken;
use zenoh::matching::MatchingListener;
use zenoh::pubsub::{Publisher, Subscriber};
use zenoh::query::{ConsolidationMode, Query, Queryable, Reply};
use zenoh::sample::{Sample, SampleKind};
use zenoh::{Config, Session, Wait};

pub struct kz_config(Config);
pub struct kz_session(Session);
pub struct kz_publisher(Publisher<'static>);
pub struct kz_subscriber(#[allow(dead_code)] Subscriber<()>);
pub struct kz_queryable(#[allow(dead_code)] Queryable<()>);
pub struct kz_token(#[allow(dead_code)] LivelinessToken);
pub struct kz_matching_listener(#[allow(dead_code)] MatchingListener<()>);
pub struct kz_query {
    query: Query,
    payload: Option<Vec<u8>>,
}

#[repr(C)]
pub struct kz_sample_view {
    pub key: *const c_char,
    pub key_len: usize,
    pub payload: *const u8,
    pub payload_len: usize,
    /// 0 put, 1 delete
    pub kind: i32,
}

#[repr(C)]
pub struct kz_reply_view {
    /// 1 for a reply sample, 0 for an error reply (key is empty then)
    pub ok: i32,
    pub key: *const c_char,
    pub key_len: usize,
    pub payload: *const u8,
    pub payload_len: usize,
}

pub type kz_drop_fn = Option<unsafe extern "C" fn(ctx: *mut c_void)>;
pub type kz_sample_fn = Option<unsafe extern "C" fn(ctx: *mut c_void, s: *const kz_sample_view)>;
pub type kz_reply_fn = Option<unsafe extern "C" fn(ctx: *mut c_void, r: *const kz_reply_view)>;
pub type kz_query_fn = Option<unsafe extern "C" fn(ctx: *mut c_void, q: *mut kz_query)>;
pub type kz_matching_fn = Option<unsafe extern "C" fn(ctx: *mut c_void, matching: bool)>;

/// The C side's context; handed to zenoh's threads, dropped exactly once.
struct Ctx {
    ctx: *mut c_void,
    drop_fn: kz_drop_fn,
}
unsafe impl Send for Ctx {}
unsafe impl Sync for Ctx {}
impl Ctx {
    // A method, so closures capture the whole (Send) context rather than the raw pointer field.
    fn ptr(&self) -> *mut c_void {
        self.ctx
    }
}
impl Drop for Ctx {
    fn drop(&mut self) {
        if let Some(f) = self.drop_fn {
            unsafe { f(self.ctx) }
        }
    }
}


unsafe fn str_arg<'a>(p: *const c_char, what: &str, err: *mut *mut c_char) -> Option<&'a str> {
    if p.is_null() {
        set_err(err, format!("{what} is null"));
        return None;
    }
    match CStr::from_ptr(p).to_str() {
        Ok(s) => Some(s),
        Err(_) => {
            set_err(err, format!("{what} is not valid UTF-8"));
            None
        }
    }
}

unsafe fn bytes_arg(p: *const u8, len: usize) -> Vec<u8> {
    if p.is_null() || len == 0 {
        Vec::new()
    } else {
        std::slice::from_raw_parts(p, len).to_vec()
    }
}

unsafe fn key_arg(p: *const c_char, err: *mut *mut c_char) -> Option<KeyExpr<'static>> {
    let s = str_arg(p, "key expression", err)?;
    match KeyExpr::try_from(s.to_owned()) {
        Ok(k) => Some(k),
        Err(e) => {
            set_err(err, e);
            None
        }
    }
}

macro_rules! try_or {
    ($e:expr, $err:expr, $ret:expr) => {
        match $e {
            Ok(v) => v,
            Err(e) => {
                set_err($err, e);
                return $ret;
            }
        }
    };
}

unsafe fn call_sample(f: kz_sample_fn, ctx: &Ctx, s: &Sample) {
    let Some(f) = f else { return };
    let key = s.key_expr().as_str();
    let payload = s.payload().to_bytes();
    let view = kz_sample_view {
        key: key.as_ptr() as *const c_char,
        key_len: key.len(),
        payload: payload.as_ptr(),
        payload_len: payload.len(),
        kind: if s.kind() == SampleKind::Delete { 1 } else { 0 },
    };
    f(ctx.ptr(), &view);
}

unsafe fn call_reply(f: kz_reply_fn, ctx: &Ctx, r: &Reply) {
    let Some(f) = f else { return };
    let view;
    let payload;
    match r.result() {
        Ok(s) => {
            let key = s.key_expr().as_str();
            payload = s.payload().to_bytes();
            view = kz_reply_view {
                ok: 1,
                key: key.as_ptr() as *const c_char,
                key_len: key.len(),
                payload: payload.as_ptr(),
                payload_len: payload.len(),
            };
        }
        Err(e) => {
            payload = e.payload().to_bytes();
            view = kz_reply_view {
                ok: 0,
                key: ptr::null(),
                key_len: 0,
                payload: payload.as_ptr(),
                payload_len: payload.len(),
            };
        }
    }
    f(ctx.ptr(), &view);
}

// ----------------------------------------------------------------------------------------------
// Strings and checks

#[no_mangle]
pub unsafe extern "C" fn kz_string_free(s: *mut c_char) {
    abi::entry(ptr::null_mut(), (), "kz_string_free", || {
        if !s.is_null() {
            drop(CString::from_raw(s));
        }
    })
}

/// 0 when `key` is a valid key expression, else -1 with the reason.
#[no_mangle]
pub unsafe extern "C" fn kz_keyexpr_check(key: *const c_char, err: *mut *mut c_char) -> i32 {
    abi::entry(err, -1, "kz_keyexpr_check", || {
        match key_arg(key, err) {
            Some(_) => 0,
            None => -1,
        }
    })
}

/// 0 when `endpoint` parses as a zenoh endpoint, else -1 with the reason.
#[no_mangle]
pub unsafe extern "C" fn kz_endpoint_check(endpoint: *const c_char, err: *mut *mut c_char) -> i32 {
    abi::entry(err, -1, "kz_endpoint_check", || {
        let Some(s) = str_arg(endpoint, "endpoint", err) else { return -1 };
        try_or!(EndPoint::try_from(s.to_owned()), err, -1);
        0
    })
}

// ----------------------------------------------------------------------------------------------
// Configuration

#[no_mangle]
pub extern "C" fn kz_config_default() -> *mut kz_config {
    // SAFETY: no error text is asked for.
    unsafe {
        abi::entry(ptr::null_mut(), ptr::null_mut(), "kz_config_default", || {
            Box::into_raw(Box::new(kz_config(Config::default())))
        })
    }
}

#[no_mangle]
pub unsafe extern "C" fn kz_config_clone(c: *const kz_config) -> *mut kz_config {
    abi::entry(ptr::null_mut(), ptr::null_mut(), "kz_config_clone", || {
        Box::into_raw(Box::new(kz_config((*c).0.clone())))
    })
}

#[no_mangle]
pub unsafe extern "C" fn kz_config_free(c: *mut kz_config) {
    abi::entry(ptr::null_mut(), (), "kz_config_free", || {
        if !c.is_null() {
            drop(Box::from_raw(c));
        }
    })
}

/// Inserts a JSON5 value at a configuration key ("transport/link/tx/lease").
#[no_mangle]
pub unsafe extern "C" fn kz_config_insert_json5(
    c: *mut kz_config,
    key: *const c_char,
    value: *const c_char,
    err: *mut *mut c_char,
) -> i32 {
    abi::entry(err, -1, "kz_config_insert_json5", || {
        let Some(k) = str_arg(key, "configuration key", err) else { return -1 };
        let Some(v) = str_arg(value, "configuration value", err) else { return -1 };
        try_or!((*c).0.insert_json5(k, v), err, -1);
        0
    })
}

/// The value at a configuration key as JSON; null with the reason when there is none.
#[no_mangle]
pub unsafe extern "C" fn kz_config_get_json(
    c: *const kz_config,
    key: *const c_char,
    err: *mut *mut c_char,
) -> *mut c_char {
    abi::entry(err, ptr::null_mut(), "kz_config_get_json", || {
        let Some(k) = str_arg(key, "configuration key", err) else { return ptr::null_mut() };
        let v = try_or!((*c).0.get_json(k), err, ptr::null_mut());
        CString::new(v).unwrap_or_default().into_raw()
    })
}

// ----------------------------------------------------------------------------------------------
// Session

/// Opens a session (blocking). The configuration is not consumed.
#[no_mangle]
pub unsafe extern "C" fn kz_session_open(c: *const kz_config, err: *mut *mut c_char) -> *mut kz_session {
    abi::entry(err, ptr::null_mut(), "kz_session_open", || {
        let cfg = (*c).0.clone();
        let s = try_or!(zenoh::open(cfg).wait(), err, ptr::null_mut());
        Box::into_raw(Box::new(kz_session(s)))
    })
}

/// Closes the session: undeclares everything declared on it. The handle stays to be freed.
#[no_mangle]
pub unsafe extern "C" fn kz_session_close(s: *mut kz_session, err: *mut *mut c_char) -> i32 {
    abi::entry(err, -1, "kz_session_close", || {
        try_or!((*s).0.close().wait(), err, -1);
        0
    })
}

#[no_mangle]
pub unsafe extern "C" fn kz_session_is_closed(s: *const kz_session) -> bool {
    abi::entry(ptr::null_mut(), false, "kz_session_is_closed", || {
        (*s).0.is_closed()
    })
}

/// Drops this handle; the last handle of a session closes it.
#[no_mangle]
pub unsafe extern "C" fn kz_session_free(s: *mut kz_session) {
    abi::entry(ptr::null_mut(), (), "kz_session_free", || {
        if !s.is_null() {
            drop(Box::from_raw(s));
        }
    })
}

/// The session's zenoh id as text; free with kz_string_free.
#[no_mangle]
pub unsafe extern "C" fn kz_session_zid(s: *const kz_session) -> *mut c_char {
    abi::entry(ptr::null_mut(), ptr::null_mut(), "kz_session_zid", || {
        CString::new((*s).0.zid().to_string()).unwrap_or_default().into_raw()
    })
}

// ----------------------------------------------------------------------------------------------
// Publication

#[no_mangle]
pub unsafe extern "C" fn kz_put(
    s: *const kz_session,
    key: *const c_char,
    data: *const u8,
    len: usize,
    err: *mut *mut c_char,
) -> i32 {
    abi::entry(err, -1, "kz_put", || {
        let Some(k) = key_arg(key, err) else { return -1 };
        try_or!((*s).0.put(k, bytes_arg(data, len)).wait(), err, -1);
        0
    })
}

#[no_mangle]
pub unsafe extern "C" fn kz_publisher_declare(
    s: *const kz_session,
    key: *const c_char,
    express: bool,
    err: *mut *mut c_char,
) -> *mut kz_publisher {
    abi::entry(err, ptr::null_mut(), "kz_publisher_declare", || {
        let Some(k) = key_arg(key, err) else { return ptr::null_mut() };
        let p = try_or!((*s).0.declare_publisher(k).express(express).wait(), err, ptr::null_mut());
        Box::into_raw(Box::new(kz_publisher(p)))
    })
}

#[no_mangle]
pub unsafe extern "C" fn kz_publisher_put(
    p: *const kz_publisher,
    data: *const u8,
    len: usize,
    err: *mut *mut c_char,
) -> i32 {
    abi::entry(err, -1, "kz_publisher_put", || {
        try_or!((*p).0.put(bytes_arg(data, len)).wait(), err, -1);
        0
    })
}

/// 1 when subscribers match, 0 when none, -1 on error.
#[no_mangle]
pub unsafe extern "C" fn kz_publisher_matching_status(p: *const kz_publisher, err: *mut *mut c_char) -> i32 {
    abi::entry(err, -1, "kz_publisher_matching_status", || {
        let st = try_or!((*p).0.matching_status().wait(), err, -1);
        i32::from(st.matching())
    })
}

#[no_mangle]
pub unsafe extern "C" fn kz_publisher_matching_listener(
    p: *const kz_publisher,
    call: kz_matching_fn,
    drop_fn: kz_drop_fn,
    ctx: *mut c_void,
    err: *mut *mut c_char,
) -> *mut kz_matching_listener {
    abi::entry(err, ptr::null_mut(), "kz_publisher_matching_listener", || {
        let c = Ctx { ctx, drop_fn };
        let l = try_or!(
            (*p).0
                .matching_listener()
                .callback(move |st| {
                    if let Some(f) = call {
                        f(c.ptr(), st.matching())
                    }
                })
                .wait(),
            err,
            ptr::null_mut()
        );
        Box::into_raw(Box::new(kz_matching_listener(l)))
    })
}

#[no_mangle]
pub unsafe extern "C" fn kz_matching_listener_free(l: *mut kz_matching_listener) {
    abi::entry(ptr::null_mut(), (), "kz_matching_listener_free", || {
        if !l.is_null() {
            drop(Box::from_raw(l));
        }
    })
}

#[no_mangle]
pub unsafe extern "C" fn kz_publisher_free(p: *mut kz_publisher) {
    abi::entry(ptr::null_mut(), (), "kz_publisher_free", || {
        if !p.is_null() {
            drop(Box::from_raw(p));
        }
    })
}

// ----------------------------------------------------------------------------------------------
// Subscription

#[no_mangle]
pub unsafe extern "C" fn kz_subscriber_declare(
    s: *const kz_session,
    key: *const c_char,
    call: kz_sample_fn,
    drop_fn: kz_drop_fn,
    ctx: *mut c_void,
    err: *mut *mut c_char,
) -> *mut kz_subscriber {
    abi::entry(err, ptr::null_mut(), "kz_subscriber_declare", || {
        let c = Ctx { ctx, drop_fn };
        let Some(k) = key_arg(key, err) else { return ptr::null_mut() };
        let sub = try_or!(
            (*s).0.declare_subscriber(k).callback(move |smp: Sample| call_sample(call, &c, &smp)).wait(),
            err,
            ptr::null_mut()
        );
        Box::into_raw(Box::new(kz_subscriber(sub)))
    })
}

#[no_mangle]
pub unsafe extern "C" fn kz_subscriber_free(s: *mut kz_subscriber) {
    abi::entry(ptr::null_mut(), (), "kz_subscriber_free", || {
        if !s.is_null() {
            drop(Box::from_raw(s));
        }
    })
}

// ----------------------------------------------------------------------------------------------
// Queries

/// consolidation: 0 auto, 1 none, 2 monotonic, 3 latest
fn consolidation(c: i32) -> zenoh::query::QueryConsolidation {
    match c {
        1 => ConsolidationMode::None.into(),
        2 => ConsolidationMode::Monotonic.into(),
        3 => ConsolidationMode::Latest.into(),
        _ => zenoh::query::QueryConsolidation::AUTO,
    }
}

/// Starts a get. Replies arrive through `call`; `drop_fn` runs once the query has finished
/// (every reply delivered or the time-out passed). timeout_ms 0 keeps the session's default.
/// `params` is the raw selector parameter text (may be empty). The payload is sent only when
/// `has_payload` is set, so an empty payload differs from none.
#[no_mangle]
pub unsafe extern "C" fn kz_get(
    s: *const kz_session,
    key: *const c_char,
    params: *const c_char,
    has_payload: bool,
    data: *const u8,
    len: usize,
    timeout_ms: u64,
    consolidation_mode: i32,
    call: kz_reply_fn,
    drop_fn: kz_drop_fn,
    ctx: *mut c_void,
    err: *mut *mut c_char,
) -> i32 {
    abi::entry(err, -1, "kz_get", || {
        let c = Ctx { ctx, drop_fn };
        let Some(k) = key_arg(key, err) else { return -1 };
        let p = if params.is_null() { "" } else {
            let Some(p) = str_arg(params, "selector parameters", err) else { return -1 };
            p
        };
        let selector = zenoh::query::Selector::owned(k, p.to_owned());
        let mut b = (*s)
            .0
            .get(selector)
            .consolidation(consolidation(consolidation_mode))
            .callback(move |r: Reply| call_reply(call, &c, &r));
        if has_payload {
            b = b.payload(ZBytes::from(bytes_arg(data, len)));
        }
        if timeout_ms > 0 {
            b = b.timeout(Duration::from_millis(timeout_ms));
        }
        try_or!(b.wait(), err, -1);
        0
    })
}

#[no_mangle]
pub unsafe extern "C" fn kz_queryable_declare(
    s: *const kz_session,
    key: *const c_char,
    complete: bool,
    call: kz_query_fn,
    drop_fn: kz_drop_fn,
    ctx: *mut c_void,
    err: *mut *mut c_char,
) -> *mut kz_queryable {
    abi::entry(err, ptr::null_mut(), "kz_queryable_declare", || {
        let c = Ctx { ctx, drop_fn };
        let Some(k) = key_arg(key, err) else { return ptr::null_mut() };
        let q = try_or!(
            (*s).0
                .declare_queryable(k)
                .complete(complete)
                .callback(move |q: Query| {
                    let payload = q.payload().map(|p| p.to_bytes().into_owned());
                    let boxed = Box::into_raw(Box::new(kz_query { query: q, payload }));
                    match call {
                        Some(f) => f(c.ptr(), boxed),
                        None => drop(Box::from_raw(boxed)),
                    }
                })
                .wait(),
            err,
            ptr::null_mut()
        );
        Box::into_raw(Box::new(kz_queryable(q)))
    })
}

#[no_mangle]
pub unsafe extern "C" fn kz_queryable_free(q: *mut kz_queryable) {
    abi::entry(ptr::null_mut(), (), "kz_queryable_free", || {
        if !q.is_null() {
            drop(Box::from_raw(q));
        }
    })
}

/// Dropping a query ends it: the querier sees no more replies from this queryable.
#[no_mangle]
pub unsafe extern "C" fn kz_query_free(q: *mut kz_query) {
    abi::entry(ptr::null_mut(), (), "kz_query_free", || {
        if !q.is_null() {
            drop(Box::from_raw(q));
        }
    })
}

#[no_mangle]
pub unsafe extern "C" fn kz_query_key(q: *const kz_query, len: *mut usize) -> *const c_char {
    abi::entry(ptr::null_mut(), ptr::null(), "kz_query_key", || {
        let k = (*q).query.key_expr().as_str();
        *len = k.len();
        k.as_ptr() as *const c_char
    })
}

#[no_mangle]
pub unsafe extern "C" fn kz_query_parameters(q: *const kz_query, len: *mut usize) -> *const c_char {
    abi::entry(ptr::null_mut(), ptr::null(), "kz_query_parameters", || {
        let p = (*q).query.parameters().as_str();
        *len = p.len();
        p.as_ptr() as *const c_char
    })
}

/// false when the query carries no payload; true (with possibly zero length) otherwise.
#[no_mangle]
pub unsafe extern "C" fn kz_query_payload(q: *const kz_query, data: *mut *const u8, len: *mut usize) -> bool {
    abi::entry(ptr::null_mut(), false, "kz_query_payload", || {
        match &(*q).payload {
            Some(p) => {
                *data = p.as_ptr();
                *len = p.len();
                true
            }
            None => {
                *data = ptr::null();
                *len = 0;
                false
            }
        }
    })
}

#[no_mangle]
pub unsafe extern "C" fn kz_query_reply(
    q: *const kz_query,
    key: *const c_char,
    data: *const u8,
    len: usize,
    err: *mut *mut c_char,
) -> i32 {
    abi::entry(err, -1, "kz_query_reply", || {
        let Some(k) = key_arg(key, err) else { return -1 };
        try_or!((*q).query.reply(k, bytes_arg(data, len)).wait(), err, -1);
        0
    })
}

#[no_mangle]
pub unsafe extern "C" fn kz_query_reply_err(
    q: *const kz_query,
    data: *const u8,
    len: usize,
    err: *mut *mut c_char,
) -> i32 {
    abi::entry(err, -1, "kz_query_reply_err", || {
        try_or!((*q).query.reply_err(bytes_arg(data, len)).wait(), err, -1);
        0
    })
}

// ----------------------------------------------------------------------------------------------
// Liveliness

#[no_mangle]
pub unsafe extern "C" fn kz_liveliness_declare_token(
    s: *const kz_session,
    key: *const c_char,
    err: *mut *mut c_char,
) -> *mut kz_token {
    abi::entry(err, ptr::null_mut(), "kz_liveliness_declare_token", || {
        let Some(k) = key_arg(key, err) else { return ptr::null_mut() };
        let t = try_or!((*s).0.liveliness().declare_token(k).wait(), err, ptr::null_mut());
        Box::into_raw(Box::new(kz_token(t)))
    })
}

#[no_mangle]
pub unsafe extern "C" fn kz_liveliness_token_free(t: *mut kz_token) {
    abi::entry(ptr::null_mut(), (), "kz_liveliness_token_free", || {
        if !t.is_null() {
            drop(Box::from_raw(t));
        }
    })
}

/// Liveliness query: one reply per live token matching `key`. timeout_ms 0 keeps the default.
#[no_mangle]
pub unsafe extern "C" fn kz_liveliness_get(
    s: *const kz_session,
    key: *const c_char,
    timeout_ms: u64,
    call: kz_reply_fn,
    drop_fn: kz_drop_fn,
    ctx: *mut c_void,
    err: *mut *mut c_char,
) -> i32 {
    abi::entry(err, -1, "kz_liveliness_get", || {
        let c = Ctx { ctx, drop_fn };
        let Some(k) = key_arg(key, err) else { return -1 };
        let mut b = (*s).0.liveliness().get(k).callback(move |r: Reply| call_reply(call, &c, &r));
        if timeout_ms > 0 {
            b = b.timeout(Duration::from_millis(timeout_ms));
        }
        try_or!(b.wait(), err, -1);
        0
    })
}

/// Liveliness subscriber: a put when a matching token appears, a delete when it goes. With
/// `history`, tokens alive at declaration are delivered first as puts.
#[no_mangle]
pub unsafe extern "C" fn kz_liveliness_subscriber_declare(
    s: *const kz_session,
    key: *const c_char,
    history: bool,
    call: kz_sample_fn,
    drop_fn: kz_drop_fn,
    ctx: *mut c_void,
    err: *mut *mut c_char,
) -> *mut kz_subscriber {
    abi::entry(err, ptr::null_mut(), "kz_liveliness_subscriber_declare", || {
        let c = Ctx { ctx, drop_fn };
        let Some(k) = key_arg(key, err) else { return ptr::null_mut() };
        let sub = try_or!(
            (*s).0
                .liveliness()
                .declare_subscriber(k)
                .history(history)
                .callback(move |smp: Sample| call_sample(call, &c, &smp))
                .wait(),
            err,
            ptr::null_mut()
        );
        Box::into_raw(Box::new(kz_subscriber(sub)))
    })
}
