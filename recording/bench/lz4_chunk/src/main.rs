//! The MCAP writer's lz4 chunk compression, two ways over the same records: write by write (as
//! the writer does: an op byte, a length, four header fields and the payload per message, each a
//! separate encoder write) and once per chunk (the uncompressed chunk gathered in memory, then one
//! encoder write). Both use the writer's settings (level 0, no block checksum, the crate's default
//! block size and content checksum). Prints the CPU per message of each and whether the two
//! compressed chunks are the same bytes. Usage: kova-lz4-chunk-bench [messages]
use std::io::Write;

const CHUNK: usize = 4 * 1024 * 1024;

fn encoder(out: Vec<u8>) -> lz4::Encoder<Vec<u8>> {
    lz4::EncoderBuilder::new()
        .level(0)
        .block_checksum(lz4::liblz4::BlockChecksum::NoBlockChecksum)
        .build(out)
        .expect("lz4 encoder")
}

/// IMU-like JSON payloads of about 580 bytes with varying values.
fn payloads(n: usize) -> Vec<Vec<u8>> {
    let mut x: u64 = 0x9E37_79B9_7F4A_7C15;
    let mut f = || {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        (x % 2_000_000) as f64 / 100_000.0 - 10.0
    };
    (0..n)
        .map(|i| {
            format!(
                concat!(
                    r#"{{"header":{{"seq":{},"timestamp_us":{},"frame_id":"left_glove/imu_wrist_link_0"}},"#,
                    r#""orientation":{{"x":{},"y":{},"z":{},"w":{}}},"#,
                    r#""orientation_covariance":[0.01,0.0,0.0,0.0,0.01,0.0,0.0,0.0,0.01],"#,
                    r#""angular_velocity":{{"x":{},"y":{},"z":{}}},"#,
                    r#""angular_velocity_covariance":[0.01,0.0,0.0,0.0,0.01,0.0,0.0,0.0,0.01],"#,
                    r#""linear_acceleration":{{"x":{},"y":{},"z":9.81}},"#,
                    r#""linear_acceleration_covariance":[0.01,0.0,0.0,0.0,0.01,0.0,0.0,0.0,0.01]}}"#
                ),
                i,
                1_765_000_000_123_456u64 + i as u64 * 1000,
                f() / 10.0,
                f() / 10.0,
                f() / 10.0,
                f() / 10.0,
                f(),
                f(),
                f(),
                f(),
                f()
            )
            .into_bytes()
        })
        .collect()
}

/// The pieces the writer hands its compressor for one message record.
fn record(i: usize, data: &[u8], mut put: impl FnMut(&[u8])) {
    let t = 1_765_000_000_000_000_000u64 + i as u64 * 1000;
    put(&[0x05]);
    put(&((2 + 4 + 8 + 8 + data.len()) as u64).to_le_bytes());
    put(&((i % 6) as u16 + 1).to_le_bytes());
    put(&(i as u32).to_le_bytes());
    put(&t.to_le_bytes());
    put(&t.to_le_bytes());
    put(data);
}

fn cpu_s() -> f64 {
    let mut ts = libc_timespec { tv_sec: 0, tv_nsec: 0 };
    unsafe { clock_gettime(2, &mut ts) }; // CLOCK_PROCESS_CPUTIME_ID
    ts.tv_sec as f64 + ts.tv_nsec as f64 / 1e9
}

#[repr(C)]
struct libc_timespec {
    tv_sec: i64,
    tv_nsec: i64,
}
extern "C" {
    fn clock_gettime(clk: i32, ts: *mut libc_timespec) -> i32;
}

/// Compressed chunks, write by write.
fn by_write(p: &[Vec<u8>], n: usize) -> Vec<Vec<u8>> {
    let mut chunks = Vec::new();
    let (mut enc, mut size) = (encoder(Vec::with_capacity(CHUNK)), 0usize);
    for i in 0..n {
        let d = &p[i % p.len()];
        record(i, d, |b| enc.write_all(b).unwrap());
        size += 31 + d.len();
        if size > CHUNK {
            let (out, r) = enc.finish();
            r.unwrap();
            chunks.push(out);
            (enc, size) = (encoder(Vec::with_capacity(CHUNK)), 0);
        }
    }
    let (out, r) = enc.finish();
    r.unwrap();
    chunks.push(out);
    chunks
}

/// Compressed chunks, each compressed once when full.
fn once(p: &[Vec<u8>], n: usize) -> Vec<Vec<u8>> {
    let mut chunks = Vec::new();
    let mut raw: Vec<u8> = Vec::with_capacity(CHUNK + 4096);
    let flush = |raw: &mut Vec<u8>, chunks: &mut Vec<Vec<u8>>| {
        let mut enc = encoder(Vec::with_capacity(CHUNK));
        enc.write_all(raw).unwrap();
        let (out, r) = enc.finish();
        r.unwrap();
        chunks.push(out);
        raw.clear();
    };
    for i in 0..n {
        record(i, &p[i % p.len()], |b| raw.extend_from_slice(b));
        if raw.len() > CHUNK {
            flush(&mut raw, &mut chunks);
        }
    }
    flush(&mut raw, &mut chunks);
    chunks
}

fn main() {
    let n: usize = std::env::args().nth(1).and_then(|a| a.parse().ok()).unwrap_or(200_000);
    let p = payloads(256);
    let mut best = [f64::MAX; 2];
    let mut outs = Vec::new();
    for _ in 0..3 {
        for (k, f) in [by_write as fn(&[Vec<u8>], usize) -> Vec<Vec<u8>>, once].iter().enumerate() {
            let t0 = cpu_s();
            let c = f(&p, n);
            best[k] = best[k].min(cpu_s() - t0);
            if outs.len() < 2 {
                outs.push(c);
            }
        }
    }
    let same = outs[0] == outs[1];
    let bytes: usize = outs[0].iter().map(|c| c.len()).sum();
    println!(
        "writer's lz4 chunk compression, {} messages of {} bytes, best of 3: write by write {:.3} us/msg, \
         once per chunk {:.3} us/msg ({:.2}x); same compressed bytes: {} ({} bytes write by write)",
        n,
        p[0].len(),
        best[0] / n as f64 * 1e6,
        best[1] / n as f64 * 1e6,
        best[1] / best[0],
        if same { "yes" } else { "no" },
        bytes
    );
}
