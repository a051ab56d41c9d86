#pragma once

// The stand-in for an app container and for a protected folder's access
// list.
//
// An app container is the application's, the same for every person who runs
// it. Here the installation places its sensitive programs in it: it gives
// their files its group (a group with no members, which no person can give
// a file of their own), and a process runs in the container of the group
// its running image file belongs to, whoever runs it; an installation for
// every person names that container. A process also runs in its person's
// own container, their real group, which an installation for one person
// alone may name instead (as such installations always have). Its identity
// text is "S-1-22-2-" followed by the decimal gid (the group form beside the
// user form "S-1-22-1-<uid>"), so it keeps the identifier text form and a
// digest of its binary form can be pinned by the installation the same way
// on every system.
//
// A folder's security is its owner, its group and its mode bits, read from
// the entry itself (a link is never followed): the owner holds the owner's
// write right, the group bit is the one write entry for the folder's group
// (a POSIX access list that grants more shows in the group bits, which then
// hold its mask), and the others bit is a write entry for everyone.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "quillmarsh/platform/error.hpp"
#include "quillmarsh/platform/files.hpp"
#include "quillmarsh/platform/peer_identity.hpp"

namespace quillmarsh::platform {

struct FolderSecurity {
  FileKind kind = FileKind::other;
  std::uint32_t owner_uid = 0;
  std::uint32_t group_gid = 0;
  std::uint32_t mode = 0;  // permission bits (07777)
};

// The entry itself; not_found when absent.
PlatformResult<FolderSecurity> folder_security(const std::string& path);

// "S-1-22-2-<gid>".
std::string group_identity_text(std::uint32_t gid);
// The two containers a process runs in, as identity texts.
struct AppContainers {
  std::string application;  // the group of its running image file
  std::string person;       // its real group
};
// This process's.
PlatformResult<AppContainers> current_app_containers();
// An identified process's: the group its image file had when the process
// was identified, and its real group as the system reports it (not_found
// when the process is gone).
PlatformResult<AppContainers> process_app_containers(const ProcessIdentity& process);
// The container a program started from the file at `path` runs in (for the
// installation that pins it).
PlatformResult<std::string> program_app_container_identity(const std::string& path);

// ---- the account a person's folder serves ------------------------------
//
// A uid names one account at a time, and the system gives a removed
// account's uid to the next account it adds (Debian's adduser takes the
// lowest free one), which then owns every file the removed account left
// outside its home. So a folder kept for one person records the account it
// was made for, and serves no other account of its uid.
//
// An account is its login name, its uid and its home folder as the system's
// account database gives them, the home folder known by its inode number and
// by something the next home folder can never have again: its birth time
// where the file system keeps one, else its file handle, which carries the
// inode's generation (ext2, ext3 and ext4 with 128-byte inodes and NFSv3
// homes keep no birth time, and hand a home folder made anew its inode number
// again). A person cannot make their own home folder again (its parent is
// root's). Nor can they give theirs another generation where the file system
// refuses it (ext4 with metadata_csum, as mke2fs makes it; XFS, Btrfs and
// NFS have no call for it); ext2, ext3 and ext4 without metadata_csum let a
// folder's owner set it, and any user can read a folder's handle while the
// folder exists. So nothing a file of the uid holds names a handle: the
// uid's next holder, of the same name, would give their home the removed
// one's and be taken for that person. The key guard's records, which no
// person reads, keep the handle as it is; a person's custody folder keeps
// a keyed digest of it (HomeMarks). And a key guard folder refused once for
// a home of its account's name and uid known by another handle serves no
// account after (the guard keeps that refusal), so that trying handles
// through the guard gets one try. Keeping the home folder (a rename,
// `usermod --move-home` within one file system) keeps the account; a home
// folder copied or restored elsewhere is another one, as a name changed with
// `usermod --login` is, and the administrator then says so by removing the
// records (the documents tell how). Where a file system gives neither a
// birth time nor a handle, a home folder made anew under the same name, with
// its inode number again, is the same account: there the administrator
// removes a person's folders when the person is removed (the documents say
// so). Where a record cannot tell, the administrator may say whose it is
// (check_same_account).
struct PersonAccount {
  std::string name;                   // empty when the uid has no account
  std::uint32_t uid = 0;
  std::uint64_t home_inode = 0;       // 0 when the home folder cannot be seen
  std::int64_t home_birth_seconds = 0;  // 0 where the file system keeps no birth time
  std::uint32_t home_birth_nanoseconds = 0;
  // Where the file system keeps no birth time: the home folder's file
  // handle, "<type>:<bytes in lowercase hex>"; empty where it keeps one, or
  // gives no handle either.
  std::string home_handle;
  // In place of the handle, as a person's custody folder keeps it
  // (account_as_kept): its keyed digest, 64 lowercase hex digits, or
  // kKeyGuardTellsHome where nothing can be kept from the person.
  std::string home_mark{};
  friend bool operator==(const PersonAccount&, const PersonAccount&) = default;
};
// The account the uid names now: its entry in the account database and its
// home folder (links followed, as the log-in follows them). A uid with no
// entry is an account with no name and no home, so that what was kept for it
// serves no account the uid is given later.
PlatformResult<PersonAccount> person_account(std::uint32_t uid);

// How a folder's record names a home folder known by its handle. The key
// guard's own folders keep the handle (`handle`). A person's custody folder
// in a state folder every person shares keeps HMAC-SHA256 of it under the
// installation's account key (`keyed`), which only root and the custody
// helper's group read: the helper runs set-group-ID to that group and is not
// dumpable, so no process of the person's uid computes a digest with it, and
// the digest of a removed person's handle tells the next holder of the uid
// nothing to set their home to. A state folder of one person's own has no
// such key to hold from the person (no set-group-ID there): its record keeps
// nothing of the handle (`none`), and the key guard's record of the uid,
// which the guard checks at every use of the uid's keys, tells the account.
struct HomeMarks {
  enum class Kind : std::uint8_t { handle, keyed, none };
  Kind kind = Kind::handle;
  // `keyed`'s account key; empty where it could not be read, which fails
  // every binding that needs it with `key_error`.
  SecretBytes key;
  PlatformError key_error{PlatformErrc::not_found, 0, {}};
};
inline constexpr std::string_view kKeyGuardTellsHome = "key-guard";
// The account as a folder keeping marks so records it: the handle replaced
// by its mark. The account's own failure where the key is needed and not
// there.
PlatformResult<PersonAccount> account_as_kept(const PersonAccount& account, const HomeMarks& marks);

// The installation's account key: 32 random bytes in kAccountKeyName in the
// state folder every person shares, a regular file of root's and that
// folder's group that only they may read (mode 0640 or less, no link);
// untrusted_owner for one of anyone else's, untrusted_write for one another
// may write or read, invalid_data for one of another size. The package makes
// it (make_account_key) and keeps it: every custody record of a home known
// by its handle names that home by a digest under it.
inline constexpr std::string_view kAccountKeyName = "account-key";
// `shared_state` is a descriptor of that folder, opened for reading.
PlatformResult<SecretBytes> read_account_key(int shared_state);
// Root's: the key as it is, or made now (whole or not at all, flushed) where
// there is none.
PlatformResult<SecretBytes> make_account_key(int shared_state);

// The record a person's folder keeps, in the file kAccountRecordName there:
// "quillmarsh-account 1", then one "key value" line each for "name", "uid",
// "home-inode" and "home-birth" (seconds.nanoseconds), in that order; an
// account whose home folder is known by its handle is "quillmarsh-account 2",
// with a "home-handle" line after those four, and one whose folder keeps a
// mark in place of the handle "quillmarsh-account 3", with a "home-mark"
// line instead (a reader of an earlier form alone refuses a later one, and
// so serves that account nothing). A record of the first form with no birth
// time says nothing that tells its account from a later one of the same name
// and inode number: it serves an account known by a handle or a mark never
// (it was written before handles were kept), and one whose file system gives
// neither only as any record there does.
inline constexpr std::string_view kAccountRecordName = "account";
std::string account_record_text(const PersonAccount& account);
// nullopt for anything but those exact forms.
std::optional<PersonAccount> parse_account_record(std::string_view text);
// The account a folder's record names: nullopt where it keeps none, or one
// that does not read as an account's.
PlatformResult<std::optional<PersonAccount>> read_account_record(const std::string& folder);
// The same through a held folder's descriptor.
PlatformResult<std::optional<PersonAccount>> read_account_record(const HeldFolder& folder);

// Binds `folder` (a person's folder of this host, private to its owner) to
// `account`: its record names that account, or it has none yet and is the
// account's, in which case the record is written now, whole and flushed. A
// folder without a record is the account's when it holds nothing (it was
// just made, or its maker ended before the record), or when it is not older
// than the account's home folder by their birth times (a folder from before
// records, made while the account already existed: it was made for it). One
// older than the home folder, or whose age against it cannot be judged (a
// birth time is missing on either side), fails another_account. So does a
// record of any other account. The detail names the account the folder was
// made for, or why it cannot be told (`what` names the folder in that
// sentence; `removal` is what the administrator removes), and nothing in the
// folder is read or changed beyond its record. A home folder that cannot be
// seen now while the record names one fails not_found: the folder may well be
// the account's. With `marks` other than `handle`, the record is the account
// as kept so (account_as_kept), and a record found naming a handle is
// written anew that way before it is judged, so that none stays where the
// uid reads it.
PlatformResult<void> bind_folder_to_account(const std::string& folder, const PersonAccount& account,
                                            std::string_view what, std::string_view removal,
                                            const HomeMarks& marks = {});

// The key guard's binding of a uid's key folder (which its user alone reads,
// so its record keeps the home's handle): bind_folder_to_account, and a
// folder refused for a home folder of its record's login name, uid and
// inode number known by another handle than the record's serves no account
// after, whatever home asks later. A folder's owner can give it another
// handle where the file system lets them, and any process of the uid can
// ask the guard: without this, the next holder of a removed person's uid and
// name could try handle after handle, one request each, until one was the
// removed home's. The refusal is kept beside the record, in
// kRefusedHomeName (the record of the home refused), which only the
// administrator's removal of the uid's keys takes away; another_account,
// the detail after `what` saying so (kRefusesEveryAccount), where it is
// there.
inline constexpr std::string_view kRefusedHomeName = "account-refused";
inline constexpr std::string_view kRefusesEveryAccount =
    " was asked for by a home folder of the login name it was made for that has another handle than that "
    "account's home folder, and serves no account since (account-refused in it)";
PlatformResult<void> bind_key_folder_to_account(const std::string& folder, const PersonAccount& account,
                                                std::string_view what, std::string_view removal);
// Whether the held key folder keeps such a refusal.
PlatformResult<bool> key_folder_refuses_every_account(const HeldFolder& folder);

// The administrator's word that `account`, the one its uid names now, is
// the account `folder` was made for, where nothing kept can say so: a
// record of the account's name, uid and home folder inode number that
// knows the home folder by nothing else (written before home folders
// without birth times were known by their handles) while the account's
// home is known by more, or no record where the folder's age against the
// home cannot be judged (or it holds nothing). Checks, changing nothing:
// false where the record names the account already as `marks` keeps it,
// true where the record is to be written for it (record_same_account), a
// record that names the account's handle where `marks` keeps none
// included. Refused (another_account, the detail after `what` saying what
// differs) wherever a record or the folder's age tells another account:
// another name, uid or home folder inode number, a birth time, handle or
// mark other than the home folder's, a folder older than the home; and
// where the record does not read as one. invalid_argument for an account
// with no name or no home folder in sight. The folder is the one held: its
// record, its entries and its age are read through its descriptor.
PlatformResult<bool> check_same_account(const HeldFolder& folder, const PersonAccount& account, std::string_view what,
                                        const HomeMarks& marks = {});
// Whether the held folder is one check_same_account would take the
// administrator's word for, because nothing kept tells `account` (the one
// its uid names now) from an earlier account of that name: a record of the
// account's name, uid and home folder number that knows the home by nothing
// else while the home is known by more, or no record where the folder holds
// something and its age against the home cannot be judged. Changes nothing;
// false for every other folder (a record that tells its account, whichever
// it is, or none that reads as one). Read through the held descriptor.
PlatformResult<bool> cannot_tell_account(const HeldFolder& folder, const PersonAccount& account);
// Writes the held folder's record for `account` (as `marks` keeps it) in
// place of the one there: whole in one step and flushed, as the folder's
// owner and group, so that the folder's user reads it as one of their own,
// and only in that very folder. What an interrupted write of the record
// left beside it ("account.<32 hex>.tmp", regular files of the folder's
// owner) goes first.
PlatformResult<void> record_same_account(const HeldFolder& folder, const PersonAccount& account,
                                         const HomeMarks& marks = {});

// Where this process's user keeps their state in a protected state folder.
// A state folder is one user's when that user owns it or it is that user's
// own group's (an installation for one person): then it is the folder
// itself, bound to the account the uid names now as a person's folder is
// (the uid may have been given again since it was made). Any other state
// folder (root's and the installation's group's, for an installation that
// every person of the computer uses) holds one folder per user, named by the
// decimal uid: made 0700 where it is missing, as the container's group (the one group that may write the shared folder; the
// caller runs as it), flushed in the shared folder once per process, and
// taken only when it is a folder, not a link, of this user's
// (untrusted_owner otherwise) that neither its group nor others may write
// (untrusted_write), and bound to the account the uid names now
// (bind_folder_to_account: another_account for a folder an earlier account
// of the uid left). A shared folder that does not exist is not_found.
PlatformResult<std::string> user_state_folder(const std::string& state_root);
// The words another_account's detail there begins with, the folder's path
// after them.
inline constexpr std::string_view kCustodyFolderRefusalHead = "The custody folder ";
// Where a refusal sends the administrator: the installed key guard program
// (not on any PATH) and the installed page's section that says what to run.
inline constexpr std::string_view kInstalledKeyGuard = "/usr/libexec/quillmarsh/quillmarsh-key-guard";
inline constexpr std::string_view kRemovingOnePersonPage =
    "\"Removing one person\" in /usr/share/doc/quillmarsh/installing.md.gz";

}  // namespace quillmarsh::platform
