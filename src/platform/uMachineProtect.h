#pragma once
#include <memory>
#include <string>

// Machine-bound protection of small secrets: AES-256-GCM under a key derived (HKDF-SHA256)
// from a 32-byte key file and the machine id. Every account that can read the key file can
// open a blob; a copy taken to another machine (other key or other machine id) cannot.

// Which key a blob was sealed with.
enum class TMachineKeyScope : unsigned char { Machine = 0, User = 1 };

// Where the key material comes from; tests inject their own to play "another machine".
class IMachineKeySource {
public:
    virtual ~IMachineKeySource() = default;
    // The key for new blobs (created on first use). False with a reason when none can be had.
    virtual bool GetProtectionKey(TMachineKeyScope& scope, std::string& key, std::string& error) = 0;
    // An existing key of the given scope; never creates one.
    virtual bool GetExistingKey(TMachineKeyScope scope, std::string& key) = 0;
    // The machine identity mixed into the key ("" when the machine has none).
    virtual std::string GetMachineId() = 0;
    // Why the machine key could not serve the last GetProtectionKey (path and reason), "" when it did.
    virtual std::string MachineKeyProblem() { return ""; }
};

// Key files on disk: the machine key and, when that cannot be had, a per-user key (0600).
// The machine key's folder and file are created 0750 / 0640 root:quillmark when the group
// "quillmark" exists (its members share the key), else 0755 / 0644; set explicitly, never
// left to the umask.
class TFileMachineKeySource : public IMachineKeySource {
public:
    TFileMachineKeySource(std::string machineKeyPath, std::string userKeyPath, std::string machineIdPath);
    bool GetProtectionKey(TMachineKeyScope& scope, std::string& key, std::string& error) override;
    bool GetExistingKey(TMachineKeyScope scope, std::string& key) override;
    std::string GetMachineId() override;
    std::string MachineKeyProblem() override { return FMachineKeyProblem; }

private:
    std::string FMachineKeyPath;
    std::string FUserKeyPath;
    std::string FMachineIdPath;
    std::string FMachineKeyProblem;
};

// The folder of the machine key: /etc/quillmark, or the folder named by the environment variable
// QUILLMARK_MACHINE_KEY_DIR (for tests and staged installations only; never set in production).
std::string GetMachineKeyDir();

// The production source: <machine key folder>/machine.key, $XDG_CONFIG_HOME/Quillmark/user.key
// (default ~/.config), /etc/machine-id (else /var/lib/dbus/machine-id).
std::unique_ptr<IMachineKeySource> CreateDefaultMachineKeySource();

// The data folder whose files new blobs protect. When it is shared with other accounts, the
// per-user key is never used for it: protection fails with a message that says how to fix it.
// "" (the default) applies no such check.
void SetProtectedDataFolder(const std::string& dir);

// Replaces the process-wide key source; nullptr restores the production source.
void SetMachineKeySource(std::unique_ptr<IMachineKeySource> source);

// protect(bytes) -> blob; false with a reason on failure. The label is kept inside the blob
// (authenticated, not secret) and is not needed to open it.
bool MachineProtect(const std::string& data, const std::string& label, std::string& blob, std::string& error);
// unprotect(blob) -> bytes; false for a foreign, damaged or unknown blob.
bool MachineUnprotect(const std::string& blob, std::string& data);

// Why a blob could not be opened.
enum class TUnprotectStatus {
    Ok,
    Damaged,         // not a blob of ours, or altered: the key that sealed it is at hand
    KeyNotAvailable, // sealed under a key this process does not hold (other account or machine)
};
TUnprotectStatus MachineUnprotectEx(const std::string& blob, std::string& data);
// The label stored in a blob, read without opening it; false when the blob is not ours.
bool MachineBlobLabel(const std::string& blob, std::string& label);
// The identifier of the key that sealed a blob (16 hex digits), read without the key; false for
// blobs of the first format, which carry none, and for blobs that are not ours.
bool MachineBlobKeyId(const std::string& blob, std::string& keyId);
