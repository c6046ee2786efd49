// What the basic guardrail refuses in a proposed file, told apart from the
// words that merely name it. The guardrail's vocabulary ("secret",
// "password", ".env", "rm -rf /", "shutdown", ...) is matched as whole
// parts of a name and as shell words in command position, never as a
// substring: src/tokenizer.js, server.shutdown() or
// api_key = os.environ.get('API_KEY') are ordinary code.
#pragma once

#include <string_view>

namespace mvd::components {

// A path whose components name a secret's file (.env, .env.local, x.env,
// id_rsa, *.pem, *.key, a name part "secret(s)", "credential(s)",
// "password(s)" or "token") or a system zone (windows/system32, program
// files). Either separator counts; ASCII case is ignored.
bool names_secret_file(std::string_view relative_path);

// Content that carries a secret's value: a private-key block, a common API
// key's form, or a literal given to a name that holds a key or a password
// (DB_PASSWORD = "hunter2", "api_key": "…"; in a non-programming file a
// bare value counts too, as in .env files). A value read from elsewhere
// (os.environ, process.env, a variable, a ${…} placeholder) is no secret.
bool holds_secret_value(std::string_view relative_path, std::string_view content);

// Content that holds a destructive command where a shell would run it: at
// the start of a line, after a shell separator or at the start of a quoted
// string, behind prompts and sudo. rm -rf of an absolute path, shutdown
// with its arguments, mkfs, format c:, reg delete, del /f /s and
// Remove-Item -Recurse. A method or a word in a sentence is not a command.
bool holds_destructive_command(std::string_view content);

}  // namespace mvd::components
