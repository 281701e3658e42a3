// Test-only oracle: replays a broadcast operation script (see broadcast_replay.cpp) on tokio's
// broadcast channel and prints one result line per operation.
use std::collections::BTreeMap;
use std::io::{self, BufRead, Write};
use tokio::sync::broadcast::{self, error::TryRecvError};

fn main() {
    let stdin = io::stdin();
    let mut out = io::BufWriter::new(io::stdout().lock());
    let mut tx: BTreeMap<i64, broadcast::Sender<i64>> = BTreeMap::new();
    let mut rx: BTreeMap<i64, broadcast::Receiver<i64>> = BTreeMap::new();
    let (mut next_tx, mut next_rx) = (1i64, 1i64);
    for line in stdin.lock().lines() {
        let line = line.expect("read script");
        let mut it = line.split_whitespace();
        let op = match it.next() { Some(op) => op, None => continue };
        let a: i64 = it.next().map(|s| s.parse().expect("number")).unwrap_or(0);
        let b: i64 = it.next().map(|s| s.parse().expect("number")).unwrap_or(0);
        match op {
            "cap" => {
                let (s, r) = broadcast::channel(a as usize);
                tx.insert(0, s);
                rx.insert(0, r);
                // tokio rounds the capacity up to a power of two internally.
                writeln!(out, "cap {}", (a as usize).next_power_of_two()).unwrap();
            }
            "send" => match tx[&a].send(b) {
                Ok(n) => writeln!(out, "ok {}", n).unwrap(),
                Err(e) => writeln!(out, "err {}", e.0).unwrap(),
            },
            "recv" => match rx.get_mut(&a).unwrap().try_recv() {
                Ok(v) => writeln!(out, "val {}", v).unwrap(),
                Err(TryRecvError::Empty) => writeln!(out, "empty").unwrap(),
                Err(TryRecvError::Closed) => writeln!(out, "closed").unwrap(),
                Err(TryRecvError::Lagged(n)) => writeln!(out, "lagged {}", n).unwrap(),
            },
            "sub" => {
                let r = tx[&a].subscribe();
                rx.insert(next_rx, r);
                writeln!(out, "rx {}", next_rx).unwrap();
                next_rx += 1;
            }
            "resub" => {
                let r = rx[&a].resubscribe();
                rx.insert(next_rx, r);
                writeln!(out, "rx {}", next_rx).unwrap();
                next_rx += 1;
            }
            "droprx" => {
                rx.remove(&a);
                writeln!(out, "ok").unwrap();
            }
            "clonetx" => {
                let s = tx[&a].clone();
                tx.insert(next_tx, s);
                writeln!(out, "tx {}", next_tx).unwrap();
                next_tx += 1;
            }
            "droptx" => {
                tx.remove(&a);
                writeln!(out, "ok").unwrap();
            }
            "count" => writeln!(out, "n {}", tx[&a].receiver_count()).unwrap(),
            "len" => writeln!(out, "len {}", rx[&a].len()).unwrap(),
            other => panic!("unknown operation: {}", other),
        }
    }
}
