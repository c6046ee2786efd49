//! Mirrors of the change records, the task checkpoint and the task history,
//! declared as serde would declare them, so that our readers' messages and
//! positions can be compared with serde_json's.

use serde::de::{self, Deserializer, IgnoredAny, MapAccess, SeqAccess, Visitor};
use serde::{Deserialize, Serialize, Serializer};
use std::fmt;

#[derive(Serialize, Deserialize)]
pub struct ReviewLine {
    kind: String,
    text: String,
}

struct HashVisitor;

impl<'de> Visitor<'de> for HashVisitor {
    type Value = Option<u64>;
    fn expecting(&self, f: &mut fmt::Formatter) -> fmt::Result {
        f.write_str("a content hash")
    }
    fn visit_unit<E: de::Error>(self) -> Result<Self::Value, E> {
        Ok(None)
    }
    fn visit_none<E: de::Error>(self) -> Result<Self::Value, E> {
        Ok(None)
    }
    fn visit_u64<E: de::Error>(self, v: u64) -> Result<Self::Value, E> {
        Ok(Some(v))
    }
    fn visit_i64<E: de::Error>(self, v: i64) -> Result<Self::Value, E> {
        if v >= 0 {
            Ok(Some(v as u64))
        } else {
            Err(E::custom("hash is outside the exact integer range"))
        }
    }
    fn visit_f64<E: de::Error>(self, _: f64) -> Result<Self::Value, E> {
        Err(E::custom("hash is outside the exact integer range"))
    }
    fn visit_str<E: de::Error>(self, v: &str) -> Result<Self::Value, E> {
        v.parse::<u64>().map(Some).map_err(|e| E::custom(e.to_string()))
    }
    fn visit_bool<E: de::Error>(self, _: bool) -> Result<Self::Value, E> {
        Err(E::custom("hash must be a string"))
    }
    fn visit_seq<A: SeqAccess<'de>>(self, mut seq: A) -> Result<Self::Value, A::Error> {
        while seq.next_element::<IgnoredAny>()?.is_some() {}
        Err(de::Error::custom("hash must be a string"))
    }
    fn visit_map<A: MapAccess<'de>>(self, mut map: A) -> Result<Self::Value, A::Error> {
        while map.next_entry::<IgnoredAny, IgnoredAny>()?.is_some() {}
        Err(de::Error::custom("hash must be a string"))
    }
}

fn read_hash<'de, D: Deserializer<'de>>(d: D) -> Result<Option<u64>, D::Error> {
    d.deserialize_any(HashVisitor)
}

fn write_hash<S: Serializer>(v: &Option<u64>, s: S) -> Result<S::Ok, S::Error> {
    match v {
        Some(h) => s.serialize_str(&h.to_string()),
        None => s.serialize_none(),
    }
}

#[derive(Serialize, Deserialize)]
pub struct TaskFileChange {
    relative_path: String,
    operation: String,
    #[serde(default)]
    destination: String,
    #[serde(deserialize_with = "read_hash", serialize_with = "write_hash")]
    before_hash: Option<u64>,
    #[serde(deserialize_with = "read_hash", serialize_with = "write_hash")]
    after_hash: Option<u64>,
    additions: u32,
    deletions: u32,
    diff: String,
    lines: Vec<ReviewLine>,
    disposition: String,
    #[serde(default)]
    previous_content: String,
    #[serde(default)]
    proposed_content: String,
}

#[derive(Serialize, Deserialize)]
pub struct TaskChangeSet {
    request_id: String,
    task_id: String,
    workspace: String,
    files: Vec<TaskFileChange>,
    closed: bool,
    application_eligible: bool,
    applied: bool,
    #[serde(default)]
    cycle: u32,
    #[serde(default)]
    guardrail_verdict: String,
    #[serde(default)]
    guardrail_note: String,
}

#[derive(Serialize, Deserialize)]
pub struct AppliedFile {
    path: String,
    checksum: u64,
}

#[derive(Serialize, Deserialize)]
pub struct TaskCheckpoint {
    request_id: String,
    task_id: String,
    workspace: String,
    objective: String,
    model: String,
    provider: String,
    stopped: String,
    completed_tools: Vec<String>,
    applied_files: Vec<AppliedFile>,
    validations: Vec<String>,
    status: String,
}

#[derive(Serialize, Deserialize)]
pub struct PersistedTaskHistory {
    schema_version: u32,
    request_id: String,
    task_id: String,
    workspace: String,
    cycles: Vec<TaskChangeSet>,
    updated_at_ms: u64,
}

/// The answer for the modes of these records, or None for another mode.
pub fn answer(mode: &str, text: &str) -> Option<crate::Answer> {
    use crate::{from_text, from_value, written};
    Some(match mode {
        "text_change_set" => from_text::<TaskChangeSet>(text, written),
        "value_change_set" => from_value::<TaskChangeSet>(text, written),
        "text_file_change" => from_text::<TaskFileChange>(text, written),
        "value_file_change" => from_value::<TaskFileChange>(text, written),
        "text_applied_file" => from_text::<AppliedFile>(text, written),
        "text_checkpoint" => from_text::<TaskCheckpoint>(text, written),
        "text_task_history" => from_text::<PersistedTaskHistory>(text, written),
        _ => return None,
    })
}
