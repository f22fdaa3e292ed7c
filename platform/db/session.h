// Aliases and connections. A database alias names a database URL
// ("sqlite:/data/velmor.db", "paradox:/data/velmor", "postgresql://..."),
// looked up without regard to case in this order:
//   1. SetAlias in this process;
//   2. the environment variable DBALIAS_<NAME> (name in upper case; empty
//      counts as unset; a relative path is relative to the working folder);
//   3. the aliases files, each in turn until one defines the alias: the file
//      named by DBALIASES, then ${XDG_CONFIG_HOME:-~/.config}/dbaliases.conf,
//      then /etc/dbaliases.conf (lines NAME=URL, '#' comments at the start
//      of a line or after a blank; a relative path is relative to the
//      file's folder; a UTF-8 byte-order mark is ignored). A relative
//      XDG_CONFIG_HOME is ignored.
// An alias found nowhere is an EDatabaseError that lists what was searched
// and says how to define it. So is an aliases file that is there but cannot
// be used: one that is not a regular file (a folder, a FIFO, a device), is
// larger than 1 MiB, cannot be read or holds a line without '=' (the error
// names the file and line); and a file named by DBALIASES that does not
// exist. Missing files of the other two places are passed over.
//
// One connection per alias per process, made on the first Open of a dataset
// of that alias and shared by all of them ("VELMOR" and "Velmor" share one).
// Pending posts of every connection are committed from the idle hook and at
// exit.
#pragma once

#include <memory>
#include <string>

#include "platform/db/engine.h"

namespace db {

// Overrides the lookup of `name` in this process (tools and tests); an empty
// url removes the override. Takes effect for connections made afterwards,
// which get their engine's limits, or `limits` (engine.h: tests, tools
// tuned for one job).
void SetAlias(const std::string& name, const std::string& url);
void SetAlias(const std::string& name, const std::string& url, const engine::Limits& limits);
// The URL of an alias; EDatabaseError when it is defined nowhere or an
// aliases file on the way cannot be used (see above).
std::string ResolveAlias(const std::string& name);
// Where the alias is looked up, as lines for a program's --help: the
// variable and the files in order, with this process's paths.
std::string AliasLookupHelp(const std::string& name);
// The alias's shared connection, made on first use.
std::shared_ptr<engine::Connection> Connect(const std::string& alias);

// Registers TTable, TQuery, TDataSource and the field classes with rtl's
// class registry, for form descriptions.
void RegisterDataClasses();
// Closes every open dataset, commits and closes every connection (tests,
// exit). The first commit failure is raised after everything is closed.
void CloseAll();

}  // namespace db
