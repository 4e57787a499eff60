/*
 * Checks that the method table offers the methods the pages rely on. The test lets RegisterAPI
 * fill an empty table and then looks up each name of a fixed list in it. The check runs one way: a
 * method that is registered but not listed goes unnoticed, so a new page method has to be added to
 * the list by hand. No method is called, so neither an App nor an API object is built.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/api.h"
#include "rpc/method_table.h"

namespace ardun::app {
namespace {

// The bound interface as the pages are promised it: every one of these names
// must be registered (the pages' own calls are held against the table by the
// page type check).
constexpr const char* kBoundInterface[] = {
    "AgenticCoding", "AuditLog", "BackupCreate", "BackupInfo", "BackupRestore",
    "BackupSetLocation", "BeeAction", "BeeLogs", "BeeSave", "BeesList", "BriselConsolidate",
    "BriselExport", "BriselForget", "BriselGraph", "BriselImport", "BriselKnowledge",
    "BriselSearch", "BriselStats", "ChooseFile", "ChooseFolder", "CloudBackup", "CloudDelete",
    "CloudList", "CloudRestore", "CompleteSetup", "ConfigureProvider", "ConnectorDelete",
    "ConnectorSave", "ConnectorToggle", "ConnectorsList", "Conversations", "CursorSystem",
    "Dashboard", "DeleteConversation", "EmitEvent", "Features", "GetSettings", "GoogleSetClient",
    "GoogleSignIn", "GoogleSignOut", "Grants", "HasFeature", "HealAll", "Health",
    "HubAddContact", "HubConfigure", "HubContacts", "HubHistory", "HubPairCode",
    "HubRemoveContact", "HubSend", "HubStatus", "Init", "LibDelete", "LibExport", "LibGet",
    "LibHistory", "LibImport", "LibImportFile", "LibList", "LibSave", "LibSearch", "ListFolder",
    "LoadBalancer", "Lock", "MemoryAdd", "MemoryConsolidate", "MemoryDelete", "MemoryList",
    "MemorySearch", "MemoryStats", "MemoryUpdate", "Messages", "NewConversation", "NotesAdd",
    "NotesDelete", "NotesList", "NotesUpdate", "OpenDataFolder", "OpenExternal",
    "PendingApprovals", "Providers", "PullModel", "ReadTextFile", "RemindersAdd",
    "RemindersCancel", "RemindersList", "RenameConversation", "ResolveApproval", "RevertMessage",
    "RevokeGrant", "RuleDelete", "RuleEnable", "RuleRun", "RuleSave", "RulesList",
    "SecurityReport", "Send", "SetPIN", "SetProviderKey", "SetSearchKey", "Stop", "StripWake",
    "TestProvider", "ToolRun", "ToolsList", "Transcribe", "Unlock", "UpdateSettings", "Voice",
    "VoiceListenOnce", "VoiceSetWake",
};

TEST(MethodTable, HoldsEveryMethodOfTheInterface) {
  // The API pointer is null, so registering must not touch the object; looking up names does not
  // need it either.
  rpc::Methods<API> table(nullptr);
  RegisterAPI(table);
  std::vector<std::string> missing;
  for (const char* name : kBoundInterface) {
    // Missing names are collected instead of failing at the first one, so a single run reports the
    // full set.
    if (!table.Has(name)) missing.push_back(name);
  }
  EXPECT_TRUE(missing.empty()) << "not registered: " << ::testing::PrintToString(missing);
}

}  // namespace
}  // namespace ardun::app
