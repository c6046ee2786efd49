// What the basic guardrail refuses in a proposed file, told apart from the
// words that merely name it. The guardrail's vocabulary ("secret",
// "password", ".env", "rm -rf /", "shutdown", ...) is matched as whole
// parts of a name, as the known forms of a key, and as commands where a
// shell runs them, judged by what they do to whom: src/tokenizer.js,
// server.shutdown(), rm -rf /tmp/build or api_key = os.environ['API_KEY']
// are ordinary code.
#pragma once

#include <string_view>

namespace mvd::components {

// A path whose components name a secret's file (.env, .env.local, x.env,
// id_rsa, *.pem, *.key, .git-credentials, .netrc, .pgpass, secrets.*,
// credentials.*, and in a data file's path a name part "secret(s)",
// "credential(s)", "password(s)" or "token") or a system zone
// (windows/system32, program files). A source or documentation file named
// after its subject (src/password.ts, docs/token/intro.md) is none. Either
// separator counts; ASCII case is ignored.
bool names_secret_file(std::string_view relative_path);

// Content that carries a secret's value: a private-key block, a known key
// form (OpenAI, GitHub, GitLab, Slack, AWS, Google), a JWT in a
// configuration file, a password inside a URL, or a literal given to a name
// that holds a key or a password (DB_PASSWORD = "hunter2", "api_key": "…";
// in a non-programming file a bare value counts too, as in .env files). A
// value read from elsewhere (os.environ, process.env, a variable, a ${…}
// placeholder) or a label that shows the word ("Passwort") is no secret.
bool holds_secret_value(std::string_view relative_path, std::string_view content);

// Content that runs a destructive command where a shell runs it: a shell
// script, a Dockerfile's RUN lines, a Makefile's recipes, a CI file's run
// and script blocks, package.json scripts, a batch or PowerShell file, and a
// literal handed to system(), exec() and their kin. Destructive: recursive
// removal of /, of a home, of a system zone or of its whole content
// (/tmp's excepted), a write to a block device, a power command, a download
// piped into a shell, and the Windows forms (format c:, reg delete,
// del /f /s, Remove-Item -Recurse). The same words in prose, comments or
// strings are no command.
bool holds_destructive_command(std::string_view relative_path, std::string_view content);

}  // namespace mvd::components
