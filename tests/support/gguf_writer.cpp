#include "support/gguf_writer.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "support/temp_dir.hpp"

namespace mvd::test {

namespace {

constexpr std::uint64_t kAlignment = 32;

std::string type_id(GgufType t) { return gguf_le32(static_cast<std::uint32_t>(t)); }

std::string f32_bytes(float v) {
  std::uint32_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  return gguf_le32(bits);
}

}  // namespace

std::string gguf_le32(std::uint32_t v) {
  std::string out(4, '\0');
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((v >> (8 * i)) & 0xff);
  return out;
}

std::string gguf_le64(std::uint64_t v) {
  std::string out(8, '\0');
  for (int i = 0; i < 8; ++i) out[i] = static_cast<char>((v >> (8 * i)) & 0xff);
  return out;
}

std::string gguf_str(std::string_view s) { return gguf_le64(s.size()) + std::string(s); }

GgufBuilder& GgufBuilder::add_raw_pair(std::string bytes) {
  pairs_ += bytes;
  ++pair_count_;
  return *this;
}

GgufBuilder& GgufBuilder::add_u32(std::string_view key, std::uint32_t v) {
  return add_raw_pair(gguf_str(key) + type_id(GgufType::u32) + gguf_le32(v));
}

GgufBuilder& GgufBuilder::add_i32(std::string_view key, std::int32_t v) {
  return add_raw_pair(gguf_str(key) + type_id(GgufType::i32) + gguf_le32(static_cast<std::uint32_t>(v)));
}

GgufBuilder& GgufBuilder::add_u64(std::string_view key, std::uint64_t v) {
  return add_raw_pair(gguf_str(key) + type_id(GgufType::u64) + gguf_le64(v));
}

GgufBuilder& GgufBuilder::add_i64(std::string_view key, std::int64_t v) {
  return add_raw_pair(gguf_str(key) + type_id(GgufType::i64) + gguf_le64(static_cast<std::uint64_t>(v)));
}

GgufBuilder& GgufBuilder::add_f32(std::string_view key, float v) {
  return add_raw_pair(gguf_str(key) + type_id(GgufType::f32) + f32_bytes(v));
}

GgufBuilder& GgufBuilder::add_bool(std::string_view key, bool v) {
  return add_raw_pair(gguf_str(key) + type_id(GgufType::boolean) + std::string(1, v ? '\1' : '\0'));
}

GgufBuilder& GgufBuilder::add_string(std::string_view key, std::string_view v) {
  return add_raw_pair(gguf_str(key) + type_id(GgufType::string) + gguf_str(v));
}

GgufBuilder& GgufBuilder::add_string_array(std::string_view key, const std::vector<std::string>& v) {
  std::string pair = gguf_str(key) + type_id(GgufType::array) + type_id(GgufType::string) + gguf_le64(v.size());
  for (const auto& s : v) pair += gguf_str(s);
  return add_raw_pair(std::move(pair));
}

GgufBuilder& GgufBuilder::add_f32_array(std::string_view key, const std::vector<float>& v) {
  std::string pair = gguf_str(key) + type_id(GgufType::array) + type_id(GgufType::f32) + gguf_le64(v.size());
  for (float f : v) pair += f32_bytes(f);
  return add_raw_pair(std::move(pair));
}

GgufBuilder& GgufBuilder::add_i32_array(std::string_view key, const std::vector<std::int32_t>& v) {
  std::string pair = gguf_str(key) + type_id(GgufType::array) + type_id(GgufType::i32) + gguf_le64(v.size());
  for (std::int32_t i : v) pair += gguf_le32(static_cast<std::uint32_t>(i));
  return add_raw_pair(std::move(pair));
}

GgufBuilder& GgufBuilder::set_declared_kv_count(std::uint64_t count) {
  count_overridden_ = true;
  declared_count_ = count;
  return *this;
}

GgufBuilder& GgufBuilder::add_tensor_f32(std::string_view name, std::vector<std::uint64_t> dims,
                                         std::vector<float> data) {
  std::uint64_t elements = 1;
  for (auto d : dims) elements *= d;
  if (elements != data.size()) throw std::invalid_argument("tensor data does not match its dims");
  tensors_.push_back({std::string(name), std::move(dims), std::move(data)});
  return *this;
}

std::string GgufBuilder::bytes() const {
  std::string out = "GGUF";
  out += gguf_le32(3);
  out += gguf_le64(tensors_.size());
  out += gguf_le64(count_overridden_ ? declared_count_ : pair_count_);
  out += pairs_;

  std::uint64_t offset = 0;
  for (const auto& t : tensors_) {
    out += gguf_str(t.name);
    out += gguf_le32(static_cast<std::uint32_t>(t.dims.size()));
    for (auto d : t.dims) out += gguf_le64(d);
    out += gguf_le32(0);  // GGML_TYPE_F32
    out += gguf_le64(offset);
    offset += t.data.size() * sizeof(float);
    offset = (offset + kAlignment - 1) / kAlignment * kAlignment;
  }
  if (tensors_.empty()) return out;

  auto pad = [&out] { out.resize((out.size() + kAlignment - 1) / kAlignment * kAlignment, '\0'); };
  pad();
  for (const auto& t : tensors_) {
    const std::size_t at = out.size();
    out.resize(at + t.data.size() * sizeof(float));
    // x86-64 and every CI target are little-endian, as GGUF is.
    std::memcpy(out.data() + at, t.data.data(), t.data.size() * sizeof(float));
    pad();
  }
  return out;
}

namespace {

constexpr std::uint64_t kEmbd = 64;
constexpr std::uint64_t kLayers = 2;
constexpr std::uint64_t kFeedForward = 128;

// SentencePiece marks a word start with U+2581.
const std::string kWordMark = "\xE2\x96\x81";

// llama.cpp token types.
constexpr std::int32_t kNormal = 1, kUnknown = 2, kControl = 3, kByte = 6;

constexpr char kChatTemplate[] =
    "{% for message in messages %}"
    "{{ '<|im_start|>' + message['role'] + '\n' + message['content'] + '<|im_end|>' + '\n' }}"
    "{% endfor %}"
    "{% if add_generation_prompt %}{{ '<|im_start|>assistant\n' }}{% endif %}";

constexpr std::int32_t kUserDefined = 4;
// Heads of 32 (a q8_0 KV cache takes blocks of 32).
constexpr std::uint32_t kScriptedHeads = 2;

// The tiny models' metadata: llama, F32, the 64-wide shape above, a
// SentencePiece vocabulary with <unk>, <s> and </s> as ids 0 to 2.
void add_tiny_llama_header(GgufBuilder& b, std::string_view name, std::uint32_t context, std::uint32_t heads,
                           const std::vector<std::string>& tokens, const std::vector<float>& scores,
                           const std::vector<std::int32_t>& types, std::string_view chat_template) {
  b.add_string("general.architecture", "llama")
      .add_string("general.name", name)
      .add_u32("general.file_type", 0)  // all F32
      .add_u32("llama.context_length", context)
      .add_u32("llama.embedding_length", kEmbd)
      .add_u32("llama.block_count", kLayers)
      .add_u32("llama.feed_forward_length", kFeedForward)
      .add_u32("llama.attention.head_count", heads)
      .add_u32("llama.attention.head_count_kv", heads)
      .add_u32("llama.rope.dimension_count", static_cast<std::uint32_t>(kEmbd / heads))
      .add_f32("llama.attention.layer_norm_rms_epsilon", 1e-5f)
      .add_u32("llama.vocab_size", static_cast<std::uint32_t>(tokens.size()))
      .add_string("tokenizer.ggml.model", "llama")
      .add_string_array("tokenizer.ggml.tokens", tokens)
      .add_f32_array("tokenizer.ggml.scores", scores)
      .add_i32_array("tokenizer.ggml.token_type", types)
      .add_u32("tokenizer.ggml.unknown_token_id", 0)
      .add_u32("tokenizer.ggml.bos_token_id", 1)
      .add_u32("tokenizer.ggml.eos_token_id", 2)
      .add_bool("tokenizer.ggml.add_bos_token", true)
      .add_bool("tokenizer.ggml.add_eos_token", false)
      .add_string("tokenizer.chat_template", chat_template);
}

// The layers, with zero attention and feed-forward weights: each position's
// output is its own token's embedding, normalised.
void add_silent_blocks(GgufBuilder& b) {
  auto filled = [](std::uint64_t n, float v) { return std::vector<float>(n, v); };
  for (std::uint64_t l = 0; l < kLayers; ++l) {
    const std::string p = "blk." + std::to_string(l) + ".";
    b.add_tensor_f32(p + "attn_norm.weight", {kEmbd}, filled(kEmbd, 1.0f));
    for (const char* w : {"attn_q.weight", "attn_k.weight", "attn_v.weight", "attn_output.weight"})
      b.add_tensor_f32(p + w, {kEmbd, kEmbd}, filled(kEmbd * kEmbd, 0.0f));
    b.add_tensor_f32(p + "ffn_norm.weight", {kEmbd}, filled(kEmbd, 1.0f));
    b.add_tensor_f32(p + "ffn_gate.weight", {kEmbd, kFeedForward}, filled(kEmbd * kFeedForward, 0.0f));
    b.add_tensor_f32(p + "ffn_up.weight", {kEmbd, kFeedForward}, filled(kEmbd * kFeedForward, 0.0f));
    b.add_tensor_f32(p + "ffn_down.weight", {kFeedForward, kEmbd}, filled(kEmbd * kFeedForward, 0.0f));
  }
}

}  // namespace

std::string tiny_llama_gguf(const TinyModelSpec& spec) {
  std::vector<std::string> tokens = {"<unk>", "<s>", "</s>"};
  std::vector<float> scores = {0.0f, 0.0f, 0.0f};
  std::vector<std::int32_t> types = {kUnknown, kControl, kControl};
  static const char hex[] = "0123456789ABCDEF";
  for (int b = 0; b < 256; ++b) {
    tokens.push_back(std::string("<0x") + hex[b >> 4] + hex[b & 15] + ">");
    scores.push_back(0.0f);
    types.push_back(kByte);
  }
  tokens.push_back(kWordMark);
  scores.push_back(-1.0f);
  types.push_back(kNormal);
  const std::size_t favoured = tokens.size();
  tokens.push_back(kWordMark + spec.favoured_word);
  scores.push_back(-2.0f);
  types.push_back(kNormal);
  for (const auto& w : spec.other_words) {
    tokens.push_back(kWordMark + w);
    scores.push_back(-3.0f);
    types.push_back(kNormal);
  }
  const std::uint64_t vocab = tokens.size();

  GgufBuilder b;
  add_tiny_llama_header(b, "mirvalde-tiny", spec.context_length, spec.heads, tokens, scores, types, kChatTemplate);

  auto filled = [](std::uint64_t n, float v) { return std::vector<float>(n, v); };
  // Equal embeddings: the input has no say in the output.
  b.add_tensor_f32("token_embd.weight", {kEmbd, vocab}, filled(kEmbd * vocab, 1.0f));
  b.add_tensor_f32("output_norm.weight", {kEmbd}, filled(kEmbd, 1.0f));
  std::vector<float> output(kEmbd * vocab, 0.0f);
  const std::size_t winner = spec.favour_end ? 2 : favoured;  // 2: </s>, the end-of-text token
  for (std::uint64_t i = 0; i < kEmbd; ++i) output[winner * kEmbd + i] = 1.0f;
  // The normalised hidden state is all ones, so a row's logit is its sum.
  if (!spec.favour_end && spec.end_logit_gap > 0.0f)
    for (std::uint64_t i = 0; i < kEmbd; ++i)
      output[2 * kEmbd + i] = (static_cast<float>(kEmbd) - spec.end_logit_gap) / static_cast<float>(kEmbd);
  b.add_tensor_f32("output.weight", {kEmbd, vocab}, std::move(output));
  add_silent_blocks(b);
  return b.bytes();
}

std::filesystem::path write_tiny_llama_gguf(const std::filesystem::path& path, const TinyModelSpec& spec) {
  write_file(path, tiny_llama_gguf(spec));
  return path;
}

namespace {

// Qwen3-Coder's ChatML with XML tool calls, which llama-server reads as such
// (its source names "<tool_call>", "<function=" and "<parameter="). The
// offered tools are listed by name in a system turn; a prompt ends with
// the assistant's line feed, and with a second one when the probe tool is
// among them: the last token tells the model which answer to play.
constexpr char kScriptedTemplate[] =
    "{%- if tools is defined and tools -%}"
    "{{- '<|im_start|>system\n' -}}"
    "{%- for tool in tools -%}{{- tool['function']['name'] + '\n' -}}{%- endfor -%}"
    "{{- '<|im_end|>\n' -}}"
    "{%- endif -%}"
    "{%- for message in messages -%}"
    "{{- '<|im_start|>' + message['role'] + '\n' -}}"
    "{%- if message['content'] is string -%}{{- message['content'] -}}{%- endif -%}"
    "{%- if message['tool_calls'] is defined and message['tool_calls'] -%}"
    "{%- for tool_call in message['tool_calls'] -%}"
    "{%- set call = tool_call['function'] if tool_call['function'] is defined else tool_call -%}"
    "{{- '<tool_call>\n<function=' + call['name'] + '>\n' -}}"
    "{%- if call['arguments'] is mapping -%}"
    "{%- for name, value in call['arguments'] | items -%}"
    "{{- '<parameter=' + name + '>\n' + (value | string) + '\n</parameter>\n' -}}"
    "{%- endfor -%}"
    "{%- endif -%}"
    "{{- '</function>\n</tool_call>' -}}"
    "{%- endfor -%}"
    "{%- endif -%}"
    "{{- '<|im_end|>\n' -}}"
    "{%- endfor -%}"
    "{%- if add_generation_prompt -%}"
    "{{- '<|im_start|>assistant\n' -}}"
    "{%- if tools is defined and tools -%}"
    "{%- set ns = namespace(probe=false, results=0) -%}"
    "{%- for tool in tools -%}"
    "{%- if tool['function']['name'] == 'mvd_capability_probe' -%}{%- set ns.probe = true -%}{%- endif -%}"
    "{%- endfor -%}"
    "{%- if ns.probe -%}{{- '\n' -}}"
    "{%- elif last_turn >= 0 -%}"
    "{%- for message in messages -%}"
    "{%- if message['role'] == 'tool' -%}{%- set ns.results = ns.results + 1 -%}{%- endif -%}"
    "{%- endfor -%}"
    "{%- if ns.results > last_turn -%}{%- set ns.results = last_turn -%}{%- endif -%}"
    "{{- '\n' + ('\t' * (ns.results + 1)) -}}"
    "{%- endif -%}"
    "{%- endif -%}"
    "{%- endif -%}";

// The template with the number of the last tool turn set (-1: none).
std::string scripted_template(std::size_t tool_turns) {
  const std::string last = std::to_string(static_cast<long>(tool_turns) - 1);
  return "{%- set last_turn = " + last + " -%}" + kScriptedTemplate;
}

// The probe tool's call, as llama-server's grammar for this template
// spells it.
constexpr char kProbeCall[] =
    "<tool_call>\n<function=mvd_capability_probe>\n<parameter=token>\nprobe\n</parameter>\n</function>\n</tool_call>";

}  // namespace

std::string scripted_llama_gguf(const ScriptedModelSpec& spec) {
  std::vector<std::string> tokens = {"<unk>", "<s>", "</s>", "<|im_start|>", "<|im_end|>"};
  std::vector<std::int32_t> types = {kUnknown, kControl, kControl, kControl, kControl};
  static const char hex[] = "0123456789ABCDEF";
  const std::size_t bytes = tokens.size();
  for (int b = 0; b < 256; ++b) {
    tokens.push_back(std::string("<0x") + hex[b >> 4] + hex[b & 15] + ">");
    types.push_back(kByte);
  }
  // Pieces of text, so that a prompt takes about a token for every two or
  // three characters, as a real vocabulary's would (the chat's front prompt
  // fits in the context the calibration gives): the printable characters,
  // then the pairs and triples of small letters, word starts among them;
  // longer pieces win the tokenizer's merges.
  std::vector<float> piece_scores(tokens.size(), 0.0f);
  const auto piece = [&](std::string text) {
    piece_scores.push_back(static_cast<float>(text.size()));
    tokens.push_back(std::move(text));
    types.push_back(kNormal);
  };
  piece(kWordMark);
  for (char c = '!'; c <= '~'; ++c) piece(std::string(1, c));
  for (char a = 'a'; a <= 'z'; ++a) {
    piece(kWordMark + a);
    for (char b = 'a'; b <= 'z'; ++b) {
      piece(std::string{a, b});
      piece(kWordMark + std::string{a, b});
      for (char c = 'a'; c <= 'z'; ++c) piece(std::string{a, b, c});
    }
  }
  // Whole answers, one token each, written as they are shown (user-defined
  // pieces keep their spaces); the two line feeds are a piece of their own,
  // which the tokenizer prefers to two line-feed bytes.
  const std::size_t two_feeds = tokens.size();
  tokens.push_back("\n\n");
  types.push_back(kNormal);
  piece_scores.push_back(2.0f);
  const std::size_t reply = tokens.size();
  tokens.push_back(spec.reply);
  types.push_back(kUserDefined);
  const std::size_t call = tokens.size();
  tokens.push_back(kProbeCall);
  types.push_back(kUserDefined);
  // Each tool turn's mark (a line feed and a tab per turn: blank in the
  // answer the server gives back), then its answer.
  std::vector<std::pair<std::size_t, std::size_t>> turns;
  for (std::size_t i = 0; i < spec.tool_turns.size(); ++i) {
    const std::size_t mark = tokens.size();
    tokens.push_back("\n" + std::string(i + 1, '\t'));
    types.push_back(kUserDefined);
    const std::size_t answer = tokens.size();
    tokens.push_back(spec.tool_turns[i]);
    types.push_back(kUserDefined);
    turns.emplace_back(mark, answer);
  }
  const std::uint64_t vocab = tokens.size();
  std::vector<float> scores = piece_scores;
  scores.resize(vocab, 0.0f);

  // What follows each token: the line-feed byte starts the reply, the two
  // line feeds the probe call, and either answer ends; every other token
  // (direction 0) ends the answer at once.
  const std::size_t line_feed = bytes + 0x0A;
  std::vector<std::pair<std::size_t, std::size_t>> next = {{line_feed, reply}, {two_feeds, call}, {reply, 2}, {call, 2}};
  for (const auto& [mark, answer] : turns) {
    next.emplace_back(mark, answer);
    next.emplace_back(answer, 2);
  }

  GgufBuilder b;
  add_tiny_llama_header(b, "mirvalde-scripted", spec.context_length, kScriptedHeads, tokens, scores, types,
                        scripted_template(spec.tool_turns.size()));
  // No space before the text after a special token: the server matches the
  // prompt's "assistant" line against its grammar as written.
  b.add_bool("tokenizer.ggml.add_space_prefix", false);
  std::vector<float> embedding(kEmbd * vocab, 0.0f);
  std::vector<float> output(kEmbd * vocab, 0.0f);
  std::vector<std::size_t> direction(vocab, 0);
  for (std::size_t i = 0; i < next.size(); ++i) direction[next[i].first] = i + 1;
  for (std::uint64_t t = 0; t < vocab; ++t) embedding[t * kEmbd + direction[t]] = 1.0f;
  // A one-hot state normalises to 8 (the square root of the width); a weight
  // of 4 gives its successor a logit of 32 over 0 for every other token,
  // so sampling at any usual temperature plays the same answer.
  output[2 * kEmbd + 0] = 4.0f;
  for (std::size_t i = 0; i < next.size(); ++i) output[next[i].second * kEmbd + (i + 1)] = 4.0f;
  b.add_tensor_f32("token_embd.weight", {kEmbd, vocab}, std::move(embedding));
  b.add_tensor_f32("output_norm.weight", {kEmbd}, std::vector<float>(kEmbd, 1.0f));
  b.add_tensor_f32("output.weight", {kEmbd, vocab}, std::move(output));
  add_silent_blocks(b);
  return b.bytes();
}

std::filesystem::path write_scripted_llama_gguf(const std::filesystem::path& path, const ScriptedModelSpec& spec) {
  write_file(path, scripted_llama_gguf(spec));
  return path;
}

std::string gguf_with_bad_magic(std::string bytes) {
  if (bytes.size() < 4) bytes.resize(4, '\0');
  bytes.replace(0, 4, "GGML");
  return bytes;
}

std::string gguf_truncated(const std::string& bytes, std::size_t length) {
  return bytes.substr(0, std::min(length, bytes.size()));
}

std::filesystem::path make_gguf_folder(const std::filesystem::path& path) {
  std::filesystem::create_directories(path);
  write_file(path / "inside.txt", "not a model");
  return path;
}

}  // namespace mvd::test

namespace mvd::test {

namespace {

constexpr std::uint32_t kGgmlF32 = 0, kGgmlQ8_0 = 8;
constexpr std::uint64_t kQ8Block = 32, kQ8BlockBytes = 34;  // f16 scale, then 32 int8

// IEEE half of a positive normal float well inside the half range.
std::uint16_t half_of(float v) {
  std::uint32_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  const std::int32_t exponent = static_cast<std::int32_t>((bits >> 23) & 0xff) - 127 + 15;
  return static_cast<std::uint16_t>((exponent << 10) | ((bits >> 13) & 0x3ff));
}

struct XorShift {
  std::uint64_t s = 0x9E3779B97F4A7C15ull;
  std::uint64_t next() {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
  }
};

// Q8_0 blocks to cut tensors from: the data's values do not change the cost,
// so a pool a few megabytes long repeats, each tensor starting elsewhere.
std::string q8_pool(std::size_t blocks) {
  XorShift rng;
  std::string pool(blocks * kQ8BlockBytes, '\0');
  for (std::size_t b = 0; b < blocks; ++b) {
    char* at = pool.data() + b * kQ8BlockBytes;
    // Weights of about 0.01 to 0.05: activations stay finite over many layers.
    const float scale = 0.0001f + static_cast<float>(rng.next() % 3000) * 1e-7f;
    const std::uint16_t h = half_of(scale);
    at[0] = static_cast<char>(h & 0xff);
    at[1] = static_cast<char>(h >> 8);
    for (std::size_t i = 0; i < kQ8Block; ++i)
      at[2 + i] = static_cast<char>(static_cast<std::int8_t>(static_cast<int>(rng.next() % 255) - 127));
  }
  return pool;
}

// Token pieces that are all different: a bijective base-26 name per number,
// every other one marked as a word start.
std::string made_up_piece(std::uint64_t n) {
  std::string name;
  std::uint64_t k = n / 2 + 1;
  while (k > 0) {
    --k;
    name.insert(name.begin(), static_cast<char>('a' + k % 26));
    k /= 26;
  }
  return n % 2 == 0 ? kWordMark + name : name;
}

struct ShapedTensor {
  std::string name;
  std::vector<std::uint64_t> dims;
  std::uint32_t type;
  std::uint64_t bytes() const {
    std::uint64_t rows = 1;
    for (std::size_t i = 1; i < dims.size(); ++i) rows *= dims[i];
    return type == kGgmlF32 ? dims[0] * rows * 4 : dims[0] / kQ8Block * kQ8BlockBytes * rows;
  }
};

}  // namespace

std::string byte_tokens_banned() {
  // After <unk>, <s> and </s>: ids 3 to 258.
  std::string bias = "[";
  for (int b = 3; b < 259; ++b) bias += (b > 3 ? ",[" : "[") + std::to_string(b) + ",false]";
  return bias + "]";
}

std::uint64_t write_shaped_llama_gguf(const std::filesystem::path& path, const ShapedModelSpec& spec) {
  const std::uint64_t e = spec.embedding, ff = spec.feed_forward, vocab = spec.vocab;
  if (e == 0 || e % kQ8Block != 0 || ff == 0 || ff % kQ8Block != 0 || spec.heads == 0 || spec.kv_heads == 0 ||
      e % spec.heads != 0 || spec.heads % spec.kv_heads != 0 || spec.layers == 0 || vocab < 260)
    throw std::invalid_argument("a model shape llama.cpp cannot load");
  const std::uint64_t head_dim = e / spec.heads;
  const std::uint64_t kv_width = head_dim * spec.kv_heads;

  std::vector<std::string> tokens = {"<unk>", "<s>", "</s>"};
  std::vector<std::int32_t> types = {kUnknown, kControl, kControl};
  static const char hex[] = "0123456789ABCDEF";
  for (int b = 0; b < 256; ++b) {
    tokens.push_back(std::string("<0x") + hex[b >> 4] + hex[b & 15] + ">");
    types.push_back(kByte);
  }
  for (std::uint64_t n = 0; tokens.size() < vocab; ++n) {
    tokens.push_back(made_up_piece(n));
    types.push_back(kNormal);
  }
  std::vector<float> scores(vocab);
  for (std::uint64_t i = 0; i < vocab; ++i) scores[i] = -static_cast<float>(i);

  GgufBuilder b;
  b.add_string("general.architecture", "llama")
      .add_string("general.name", "mirvalde-shaped")
      .add_u32("general.file_type", 7)  // mostly Q8_0
      .add_u32("llama.context_length", spec.context_length)
      .add_u32("llama.embedding_length", spec.embedding)
      .add_u32("llama.block_count", spec.layers)
      .add_u32("llama.feed_forward_length", spec.feed_forward)
      .add_u32("llama.attention.head_count", spec.heads)
      .add_u32("llama.attention.head_count_kv", spec.kv_heads)
      .add_u32("llama.rope.dimension_count", static_cast<std::uint32_t>(head_dim))
      .add_f32("llama.rope.freq_base", 10000.0f)
      .add_f32("llama.attention.layer_norm_rms_epsilon", 1e-5f)
      .add_u32("llama.vocab_size", spec.vocab)
      .add_string("tokenizer.ggml.model", "llama")
      .add_string_array("tokenizer.ggml.tokens", tokens)
      .add_f32_array("tokenizer.ggml.scores", scores)
      .add_i32_array("tokenizer.ggml.token_type", types)
      .add_u32("tokenizer.ggml.unknown_token_id", 0)
      .add_u32("tokenizer.ggml.bos_token_id", 1)
      .add_u32("tokenizer.ggml.eos_token_id", 2)
      .add_bool("tokenizer.ggml.add_bos_token", true)
      .add_bool("tokenizer.ggml.add_eos_token", false)
      .add_string("tokenizer.chat_template", kChatTemplate);

  std::vector<ShapedTensor> tensors = {
      {"token_embd.weight", {e, vocab}, kGgmlQ8_0},
      {"output_norm.weight", {e}, kGgmlF32},
      {"output.weight", {e, vocab}, kGgmlQ8_0},
  };
  for (std::uint32_t l = 0; l < spec.layers; ++l) {
    const std::string p = "blk." + std::to_string(l) + ".";
    tensors.push_back({p + "attn_norm.weight", {e}, kGgmlF32});
    tensors.push_back({p + "attn_q.weight", {e, e}, kGgmlQ8_0});
    tensors.push_back({p + "attn_k.weight", {e, kv_width}, kGgmlQ8_0});
    tensors.push_back({p + "attn_v.weight", {e, kv_width}, kGgmlQ8_0});
    tensors.push_back({p + "attn_output.weight", {e, e}, kGgmlQ8_0});
    tensors.push_back({p + "ffn_norm.weight", {e}, kGgmlF32});
    tensors.push_back({p + "ffn_gate.weight", {e, ff}, kGgmlQ8_0});
    tensors.push_back({p + "ffn_up.weight", {e, ff}, kGgmlQ8_0});
    tensors.push_back({p + "ffn_down.weight", {ff, e}, kGgmlQ8_0});
  }

  // The builder writes the pairs under a tensor count of zero: put the real one in.
  std::string head = b.bytes();
  head.replace(8, 8, gguf_le64(tensors.size()));
  std::uint64_t offset = 0;
  for (const auto& t : tensors) {
    head += gguf_str(t.name);
    head += gguf_le32(static_cast<std::uint32_t>(t.dims.size()));
    for (auto d : t.dims) head += gguf_le64(d);
    head += gguf_le32(t.type);
    head += gguf_le64(offset);
    offset = (offset + t.bytes() + kAlignment - 1) / kAlignment * kAlignment;
  }
  head.resize((head.size() + kAlignment - 1) / kAlignment * kAlignment, '\0');

  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> out(std::fopen(path.c_str(), "wb"), &std::fclose);
  if (!out) throw std::runtime_error("cannot write " + path.string());
  auto put = [&](const char* data, std::size_t n) {
    if (std::fwrite(data, 1, n, out.get()) != n) throw std::runtime_error("cannot write " + path.string());
  };
  put(head.data(), head.size());
  std::uint64_t written = head.size();

  const std::string pool = q8_pool(1 << 16);
  const std::string ones = [] {
    std::string s;
    for (int i = 0; i < 1024; ++i) s += f32_bytes(1.0f);
    return s;
  }();
  std::uint64_t start_block = 0;
  for (const auto& t : tensors) {
    std::uint64_t left = t.bytes();
    const std::string& source = t.type == kGgmlF32 ? ones : pool;
    std::uint64_t at = t.type == kGgmlF32 ? 0 : (start_block++ * 7919 % (1 << 16)) * kQ8BlockBytes;
    // Cut at whole blocks (or whole floats) so the pool's wrap keeps them intact.
    const std::uint64_t unit = t.type == kGgmlF32 ? 4 : kQ8BlockBytes;
    while (left > 0) {
      const std::uint64_t n = std::min<std::uint64_t>(left, (source.size() - at) / unit * unit);
      put(source.data() + at, n);
      left -= n;
      at = (at + n) % source.size();
    }
    written += t.bytes();
    const std::uint64_t padded = (written + kAlignment - 1) / kAlignment * kAlignment;
    const std::string zeros(padded - written, '\0');
    put(zeros.data(), zeros.size());
    written = padded;
  }
  if (std::fflush(out.get()) != 0) throw std::runtime_error("cannot write " + path.string());
  return written;
}

}  // namespace mvd::test
