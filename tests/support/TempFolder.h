// A fresh folder under the system's temporary folder, removed with everything in it when the
// object goes away. Tests use it as the server folder.
#pragma once

#include <string>
#include <vector>

class CTempFolder {
public:
    CTempFolder();
    ~CTempFolder();
    CTempFolder(const CTempFolder&) = delete;
    CTempFolder& operator=(const CTempFolder&) = delete;

    const std::string& Path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

    // Small helpers for arranging fixtures.
    void WriteFile(const std::string& name, const std::string& bytes) const;
    void WriteFile(const std::string& name, const std::vector<unsigned char>& bytes) const;
    std::string ReadFile(const std::string& name) const;
    bool Exists(const std::string& name) const;

private:
    std::string path_;
};
