//! Reads one request a line, {"mode": M, "text": T}, and answers one line
//! {"ok": bool, "out": string}: serde_json's result for T in mode M, or the
//! Display text of its error. Each answer is flushed so a test can talk to a
//! single long-lived process.

use serde::de::DeserializeOwned;
use serde::{Deserialize, Serialize};
use serde_json::Value;
use std::io::{BufRead, Write};

mod change_records;

#[derive(Deserialize)]
struct Request {
    mode: String,
    text: String,
}

#[derive(Serialize, Deserialize)]
struct PriorRead {
    path: String,
    sha256: String,
}

#[derive(Serialize, Deserialize)]
#[serde(deny_unknown_fields)]
struct Strict {
    a: u32,
    b: Option<String>,
    #[serde(default)]
    c: Vec<u64>,
}

#[derive(Debug, Deserialize)]
enum Role {
    #[serde(rename = "front")]
    Front,
    #[serde(rename = "coding")]
    Coding,
}

// The one-argument requests of an agent task run and of a compaction.
#[derive(Serialize, Deserialize)]
struct AgentConversationTurn {
    role: String,
    content: String,
}

#[derive(Serialize, Deserialize)]
struct FrontConversationMessage {
    role: String,
    content: String,
}

fn default_autonomy() -> String {
    "always_ask".to_string()
}
fn default_work_effort() -> String {
    "balanced".to_string()
}
fn default_native_reasoning() -> String {
    "provider".to_string()
}
fn default_keep_alive() -> String {
    "5m".to_string()
}

#[derive(Serialize, Deserialize)]
struct RuntimeEvaluationRequest {
    request_id: String,
    task_id: Option<String>,
    user_input: String,
    mode: String,
    workspace: Option<String>,
    #[serde(default)]
    web_access: String,
    #[serde(default = "default_autonomy")]
    autonomy: String,
    #[serde(default)]
    live_facts: String,
    #[serde(default)]
    conversation: Vec<AgentConversationTurn>,
    #[serde(default)]
    pinned_context: String,
    #[serde(default)]
    compacted_context: String,
    #[serde(default)]
    covered_message_count: u32,
    #[serde(default)]
    prior_reads: Vec<PriorRead>,
    #[serde(default = "default_work_effort")]
    work_effort: String,
    #[serde(default = "default_native_reasoning")]
    native_reasoning: String,
}

#[derive(Serialize, Deserialize)]
struct ContextCompactRequest {
    model: String,
    num_ctx: u32,
    #[serde(default)]
    existing_summary: String,
    #[serde(default)]
    pinned_context: String,
    messages: Vec<FrontConversationMessage>,
    #[serde(default = "default_keep_alive")]
    keep_alive: String,
    #[serde(default)]
    request_id: String,
}

// The front turn's request and the front model's routed answer.
#[derive(Serialize, Deserialize)]
enum InteractionMode {
    #[serde(rename = "agent")]
    Agent,
    #[serde(rename = "plan")]
    Plan,
    #[serde(rename = "debug")]
    Debug,
    #[serde(rename = "multitask")]
    Multitask,
    #[serde(rename = "ask")]
    Ask,
}

fn default_auto() -> String {
    "auto".to_string()
}

#[derive(Serialize, Deserialize)]
struct FrontTurnRequest {
    front_model: String,
    coding_model: String,
    num_ctx: u32,
    mode: InteractionMode,
    messages: Vec<FrontConversationMessage>,
    workspace: Option<String>,
    #[serde(default)]
    app_context: Value,
    #[serde(default)]
    attachment_paths: Vec<String>,
    #[serde(default = "default_auto")]
    resource_policy: String,
    #[serde(default = "default_auto")]
    front_effort: String,
    #[serde(default = "default_work_effort")]
    work_effort: String,
    #[serde(default = "default_native_reasoning")]
    native_reasoning: String,
    #[serde(default)]
    compacted_context: String,
    #[serde(default)]
    pinned_context: String,
    #[serde(default)]
    request_id: String,
    #[serde(default)]
    task_id: String,
    #[serde(default)]
    rapide: bool,
}

#[derive(Serialize, Deserialize)]
struct FrontTaskDraft {
    task_type: String,
    objective: String,
    #[serde(default)]
    preserve: Vec<String>,
    #[serde(default)]
    scope_hints: Vec<String>,
    #[serde(default)]
    validation_intent: Vec<String>,
    #[serde(default)]
    subtasks: Vec<String>,
    #[serde(default)]
    clarification_needed: bool,
    clarification_question: Option<String>,
}

#[derive(Serialize, Deserialize)]
struct FrontModelOutput {
    route: String,
    reply: String,
    #[serde(default)]
    task_drafts: Vec<FrontTaskDraft>,
}

// The user profile document, as the profile store reads and writes it.
#[derive(Serialize, Deserialize)]
struct MvdProfile {
    schema_version: String,
    id: String,
    name: String,
    description: String,
    front: ModelRoleProfile,
    coding: ModelRoleProfile,
    agent: AgentProfile,
    guardrail: GuardrailProfile,
    modes: ModeProfile,
    resources: ResourceProfile,
}

#[derive(Serialize, Deserialize)]
struct ModelRoleProfile {
    provider: String,
    preferred_model: String,
    roles: Vec<String>,
    capabilities: ModelCapabilities,
    context: ContextProfile,
    effort: EffortProfile,
}

#[derive(Serialize, Deserialize)]
struct ModelCapabilities {
    chat: bool,
    coding: bool,
    vision: bool,
    tools: bool,
    multitask: bool,
    structured_output: bool,
}

#[derive(Serialize, Deserialize)]
struct ContextProfile {
    max: u32,
    recommended: u32,
    choices: Vec<u32>,
}

#[derive(Serialize, Deserialize)]
struct EffortProfile {
    supported: bool,
    choices: Vec<String>,
    default: String,
}

#[derive(Serialize, Deserialize)]
struct AgentProfile {
    provider: String,
    name: String,
    capabilities: AgentCapabilities,
    supported_modes: Vec<String>,
}

#[derive(Serialize, Deserialize)]
struct AgentCapabilities {
    code_change: bool,
    plan: bool,
    debug: bool,
    multitask: bool,
    review: bool,
}

#[derive(Serialize, Deserialize)]
struct GuardrailProfile {
    mode: String,
    provider: String,
    executable_or_endpoint: Option<String>,
    fail_closed: bool,
}

#[derive(Serialize, Deserialize)]
struct ModeProfile {
    agent: bool,
    plan: bool,
    debug: bool,
    multitask: bool,
    ask: bool,
}

#[derive(Serialize, Deserialize)]
struct ResourceProfile {
    lifecycle: String,
    prefer_gpu: bool,
    allow_system_ram: bool,
    pagefile_policy: String,
    app_ram_ceiling_bytes: u64,
}

type Answer = Result<String, String>;

fn from_text<T: DeserializeOwned>(text: &str, show: impl Fn(T) -> String) -> Answer {
    serde_json::from_str::<T>(text).map(show).map_err(|e| e.to_string())
}

// Parses into a generic value first, as a reader that decodes a record out of
// an already-parsed document does; its errors carry no position.
fn from_value<T: DeserializeOwned>(text: &str, show: impl Fn(T) -> String) -> Answer {
    let value: Value = serde_json::from_str(text).map_err(|e| e.to_string())?;
    serde_json::from_value::<T>(value).map(show).map_err(|e| e.to_string())
}

fn written<T: Serialize>(value: T) -> String {
    serde_json::to_string(&value).unwrap_or_else(|e| format!("write error: {e}"))
}

fn prior_read(p: PriorRead) -> String {
    format!("{}|{}", p.path, p.sha256)
}

fn role(r: Role) -> String {
    format!("{r:?}")
}

// The benchmark yardstick: seconds for one parse of the file at `path` into
// a Value, dropping it included, as our own parse is timed.
fn time_value_parse(path: &str) -> Answer {
    let bytes = std::fs::read(path).map_err(|e| e.to_string())?;
    let text = std::str::from_utf8(&bytes).map_err(|e| e.to_string())?;
    let start = std::time::Instant::now();
    let value: Value = serde_json::from_str(text).map_err(|e| e.to_string())?;
    drop(std::hint::black_box(value));
    Ok(format!("{:.9}", start.elapsed().as_secs_f64()))
}

fn answer(mode: &str, text: &str) -> Answer {
    macro_rules! primitive {
        ($t:ty) => {
            if let Some(rest) = mode.strip_suffix(concat!("_", stringify!($t))) {
                return match rest {
                    "text" => from_text::<$t>(text, written),
                    "value" => from_value::<$t>(text, written),
                    _ => Err(format!("unknown mode {mode}")),
                };
            }
        };
    }
    primitive!(u8);
    primitive!(u16);
    primitive!(u32);
    primitive!(u64);
    primitive!(i32);
    primitive!(i64);
    primitive!(f32);
    primitive!(f64);

    match mode {
        "time_value_parse" => time_value_parse(text),
        "value_compact" => from_text::<Value>(text, written),
        "value_pretty" => from_text::<Value>(text, |v| {
            serde_json::to_string_pretty(&v).unwrap_or_else(|e| format!("write error: {e}"))
        }),
        "value_then_prior_read" => from_value::<PriorRead>(text, prior_read),
        "text_prior_read" => from_text::<PriorRead>(text, prior_read),
        "text_strict" => from_text::<Strict>(text, written),
        "value_strict" => from_value::<Strict>(text, written),
        "text_enum" => from_text::<Role>(text, role),
        "value_enum" => from_value::<Role>(text, role),
        "f64_write" => from_text::<f64>(text, written),
        "value_evaluation_request" => from_value::<RuntimeEvaluationRequest>(text, written),
        "value_compact_request" => from_value::<ContextCompactRequest>(text, written),
        "value_front_turn_request" => from_value::<FrontTurnRequest>(text, written),
        "text_front_model_output" => from_text::<FrontModelOutput>(text, written),
        "text_profile" => from_text::<MvdProfile>(text, written),
        "value_profile" => from_value::<MvdProfile>(text, written),
        "pretty_profile" => from_text::<MvdProfile>(text, |p| {
            serde_json::to_string_pretty(&p).unwrap_or_else(|e| format!("write error: {e}"))
        }),
        _ => change_records::answer(mode, text).unwrap_or_else(|| Err(format!("unknown mode {mode}"))),
    }
}

fn main() {
    let stdin = std::io::stdin();
    let mut stdout = std::io::stdout().lock();
    for line in stdin.lock().lines() {
        let line = match line {
            Ok(line) => line,
            Err(_) => break,
        };
        let result = match serde_json::from_str::<Request>(&line) {
            Ok(req) => answer(&req.mode, &req.text),
            Err(e) => Err(format!("bad request: {e}")),
        };
        let (ok, out) = match result {
            Ok(out) => (true, out),
            Err(out) => (false, out),
        };
        let reply = serde_json::json!({ "ok": ok, "out": out });
        if writeln!(stdout, "{reply}").and_then(|_| stdout.flush()).is_err() {
            break;
        }
    }
}
