// Output names: templates (--name) and the default names of cue tracks.
#pragma once

#include <string>

struct NameFields {
    std::string tracknumber, title, artist, album, date, genre, stem;
};

#include "jobs/jobs.h" // template_problem

// The relative path tpl gives for fields, with ".ext" added: '/' in the template makes
// folders; in a value, '/' becomes '-', NUL and control characters are dropped, an empty value
// is "unknown", a part that would be '.' or '..' is '_', and a part too long for a file system
// is cut at a character boundary. The result never leaves the folder it is made in.
std::string apply_template(const std::string &tpl, const NameFields &fields, const std::string &ext);

// "NN - TITLE.ext", or "NN.ext" without a title; the title made safe as a template's value.
std::string track_file_name(const NameFields &fields, const std::string &ext);

// value as one part of a path (a folder named after a file's stem), made safe as a template's is.
std::string safe_name_part(const std::string &value);

// "07": a track number as names and messages show it.
std::string two_digits(int n);
// The folder of a path ("." for a bare name) and its name without the extension.
std::string folder_of(const std::string &path);
std::string stem_of(const std::string &path);

// Makes dir and the folders above it that are missing; false with a reason that names the
// folder that could not be made and why ("cannot make the folder X: Permission denied").
bool make_folders(const std::string &dir, std::string &reason);
