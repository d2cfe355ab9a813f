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
};

// Key files on disk: the machine key (created 0644 so that every local account, including
// a service account, may use it) and, when that cannot be created, a per-user key (0600).
class TFileMachineKeySource : public IMachineKeySource {
public:
    TFileMachineKeySource(std::string machineKeyPath, std::string userKeyPath, std::string machineIdPath);
    bool GetProtectionKey(TMachineKeyScope& scope, std::string& key, std::string& error) override;
    bool GetExistingKey(TMachineKeyScope scope, std::string& key) override;
    std::string GetMachineId() override;

private:
    std::string FMachineKeyPath;
    std::string FUserKeyPath;
    std::string FMachineIdPath;
};

// The production source: /etc/quillmark/machine.key, $XDG_CONFIG_HOME/Quillmark/user.key
// (default ~/.config), /etc/machine-id (else /var/lib/dbus/machine-id).
std::unique_ptr<IMachineKeySource> CreateDefaultMachineKeySource();

// Replaces the process-wide key source; nullptr restores the production source.
void SetMachineKeySource(std::unique_ptr<IMachineKeySource> source);

// protect(bytes) -> blob; false with a reason on failure. The label is kept inside the blob
// (authenticated, not secret) and is not needed to open it.
bool MachineProtect(const std::string& data, const std::string& label, std::string& blob, std::string& error);
// unprotect(blob) -> bytes; false for a foreign, damaged or unknown blob.
bool MachineUnprotect(const std::string& blob, std::string& data);
// The label stored in a blob, read without opening it; false when the blob is not ours.
bool MachineBlobLabel(const std::string& blob, std::string& label);
