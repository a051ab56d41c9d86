#pragma once

// The installation the upgrade target carries over and its seeds are made
// of: a whole installation as the tests lay it out, of a local installation
// over stand-in programs of a package folder (the desktop and a sibling
// application its identities admit, the service whose copy it holds), and
// those programs as an upgrade leaves them (the desktop and the service each
// of another size).

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <string_view>

#include "account-service/src/continuity.hpp"
#include "account-service/src/installation_record.hpp"
#include "account-service/src/installation_upgrade.hpp"
#include "base/json/reader.hpp"
#include "fuzz/record_roads.hpp"
#include "fuzz/scratch_folder.hpp"
#include "tests/support/desktop_installation.hpp"

namespace quillmarsh::fuzz::upgrade {

namespace fs = std::filesystem;

inline constexpr std::string_view kLocalInstallation = "quillmarsh-local-installation-v1";

inline std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_bytes(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  check(static_cast<bool>(out));
}

using Files = std::map<std::string, std::string>;

inline Files files_in(const fs::path& folder) {
  Files out;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.is_regular_file()) out[entry.path().filename().string()] = read_bytes(entry.path());
  }
  return out;
}

// The installation as the tests lay it out, over stand-in programs of the
// package, and the package's programs as the upgrade leaves them.
struct Fixture {
  fuzz::ScratchFolder scratch;
  fs::path package = scratch.root() / "package";
  fs::path desktop = package / "quillmarsh-desktop";
  fs::path sibling = package / "quillmarsh-stand-in-chatterly";
  fs::path service = package / "quillmarsh-desktop-account-service";
  fs::path folder;
  Files installed;
  std::string desktop_before, desktop_after, service_after, sibling_bytes;

  Fixture() {
    const fs::path bin = scratch.root() / "bin";
    fs::create_directories(bin);
    fs::create_directories(package);
    // Three different programs stand in for the built ones.
    fs::copy_file("/bin/true", bin / "quillmarsh-desktop");
    fs::copy_file("/bin/false", bin / "quillmarsh-keystead-broker-helper");
    fs::copy_file("/usr/bin/env", bin / "quillmarsh-desktop-account-service");
    fs::copy_file(bin / "quillmarsh-desktop", desktop);
    fs::copy_file(bin / "quillmarsh-desktop-account-service", service);
    write_bytes(sibling, "the sibling application");
    testing::DesktopInstallationOptions options;
    options.desktop_program = desktop;
    options.sibling_program = sibling;
    options.installation_identity = std::string(kLocalInstallation);
    folder = testing::write_desktop_installation(scratch.root() / "person", bin, 1'800'000'000, options)
                 .account_service_root;
    installed = files_in(folder);
    desktop_before = read_bytes(desktop);
    sibling_bytes = read_bytes(sibling);
    desktop_after = desktop_before + " and of the second";
    service_after = read_bytes(service) + std::string(1, '\0');
    check(account_service::load_installation_beside((folder / "quillmarsh-desktop-account-service").string())
              .has_value());
  }

  // The continuity plan the installed service's prepare mode writes of the
  // folder as it lies, before the programs are replaced.
  Outcome<std::string> prepared_plan() const {
    write_bytes(desktop, desktop_before);
    auto record = json::parse(read_bytes(folder / "installation-record.json"));
    check(record.has_value());
    auto plan = account_service::prepare_installation_continuity("windows", *record,
                                                                 read_bytes(folder / "windows-identities.json"), {});
    write_bytes(desktop, desktop_after);
    return plan;
  }

  // The folder as installed, the package's programs as upgraded.
  void reset() const {
    for (const auto& entry : fs::directory_iterator(folder)) {
      if (!installed.contains(entry.path().filename().string())) fs::remove_all(entry.path());
    }
    for (const auto& [name, bytes] : installed) write_bytes(folder / name, bytes);
    write_bytes(desktop, desktop_after);
    write_bytes(service, service_after);
  }

  Outcome<account_service::CarriedOver> carry() const {
    return account_service::carry_installation_over_upgrade(folder.string(), {service.string(), {desktop.string()}});
  }
};

}  // namespace quillmarsh::fuzz::upgrade
