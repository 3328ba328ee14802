// Shared by the configuration reader, writer and key tables.
#pragma once

#include <cstdio>
#include <cstdlib>

#include "station/config.h"

inline constexpr const char *KEY_DATA_REMOVED = "[KEY DATA REMOVED]";

// Text helpers: a copy (nothing for nothing), printf into new memory, and
// the release of a secret that wipes it first.
char *config_dup_text(const char *s);
char *config_format_text(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void config_free_secret(char *s);

// Numbers in the file read like atoi: sign, digits, anything after ignored.
inline int config_atoi(const char *s) { return int(strtol(s, nullptr, 10)); }

// Cuts one line read from the file down to its significant text (leading
// blanks, comment and trailing blanks removed), in place; nothing for a
// comment or blank line.
char *config_clean_line(char *buf);

// True when `line`, written after `indent` characters of indentation and
// followed by a line feed, reads back as exactly `line`: one line of at most
// CONFIG_LINE_MAX characters, no control characters, nothing that the
// reader would cut as a comment or trim as a blank.
bool config_line_reads_back(const char *line, size_t indent);

// True for the keys whose values are secrets ("psk", "wep_key0".."3").
bool network_key_is_secret(const char *key);
// True for a global line ("name=value") whose value is a secret.
bool global_line_is_secret(const char *line_text);

// The global lines and one network block's key lines as the file holds
// them. 0 or -1 (allocation or output failure).
int global_write_all(FILE *f, const sta_config *conf);
int network_write_fields(FILE *f, const network_block *block);
