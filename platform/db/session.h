// Aliases and connections. A database alias names a database URL
// ("sqlite:/data/velmor.db", "paradox:/data/velmor", "postgresql://..."),
// looked up without regard to case in this order:
//   1. SetAlias in this process;
//   2. the environment variable DBALIAS_<NAME> (name in upper case; empty
//      counts as unset; a relative path is relative to the working folder);
//   3. the aliases files, each in turn until one defines the alias: the file
//      named by DBALIASES, then ${XDG_CONFIG_HOME:-~/.config}/dbaliases.conf,
//      then /etc/dbaliases.conf (lines NAME=URL, '#' comments; a relative
//      path is relative to the file's folder).
// An alias found nowhere is an EDatabaseError that says how to define it.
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
// url removes the override. Takes effect for connections made afterwards.
void SetAlias(const std::string& name, const std::string& url);
// The URL of an alias; EDatabaseError when it is defined nowhere.
std::string ResolveAlias(const std::string& name);
// The alias's shared connection, made on first use.
std::shared_ptr<engine::Connection> Connect(const std::string& alias);

// Registers TTable, TQuery, TDataSource and the field classes with rtl's
// class registry, for form descriptions.
void RegisterDataClasses();
// Closes every open dataset, commits and closes every connection (tests,
// exit). The first commit failure is raised after everything is closed.
void CloseAll();

}  // namespace db
