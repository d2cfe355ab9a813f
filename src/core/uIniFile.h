#pragma once
#include <functional>
#include <string>
#include <utility>
#include <vector>

// config.ini access with the stored file's own reading rules:
// - a line that, trimmed, starts with '[' and ends with ']' is a section header; sections match
//   without regard to case;
// - inside the section, the key line starts at column 0 with key + "=" (without regard to case);
//   the first such line wins and its value is everything after "=", untrimmed;
// - following lines are trimmed and appended until the end of the file, an empty line, a
//   section header, a comment line (starting with ';' or '#') or a line containing "=" (values
//   wrapped over several lines by an editor); the last piece of a wrapped protected value may
//   end in Base64 "=" padding and still belongs to it.
// Every read goes to the file; a file that exists but cannot be read throws (never "missing").
// Every write replaces the file atomically, as a shared data file (0660 in the group
// "quillmark" when it exists).
class TIniFile {
public:
    explicit TIniFile(std::string path, unsigned newFileMode = 0600);

    const std::string& FileName() const { return FPath; }

    // The raw value, or def when the file or the key is missing.
    std::string ReadString(const std::string& section, const std::string& key, const std::string& def) const;
    bool ValueExists(const std::string& section, const std::string& key) const;

    // Sets one key's raw value, keeping every other line of the file; adds the section or key
    // when missing. The file is replaced atomically under an advisory lock. Throws EInOutError.
    void WriteString(const std::string& section, const std::string& key, const std::string& value);
    // Several keys in one replacement of the file: {section, key, value}.
    struct TEntry {
        std::string Section, Key, Value;
    };
    void WriteStrings(const std::vector<TEntry>& entries);

    // Reads the file, lets change() edit its text, writes it back only when the text changed;
    // all under the advisory lock, so another process's write is not lost in between.
    void Update(const std::function<void(std::string& text)>& change);

private:
    std::string FPath;
    unsigned FNewFileMode;
};

// The same rules on text in memory (the file's content without its byte order mark).
bool IniFindValue(const std::string& text, const std::string& section, const std::string& key, std::string& value);
std::string IniSetValue(const std::string& text, const std::string& section, const std::string& key,
                        const std::string& value);
