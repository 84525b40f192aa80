// The hardware collectors: each builds its section and hands it to the publication
// step with inventory type "hardware".
#pragma once

#include "inventory/sources.h"

namespace ombrix::inventory::hardware {

// Network, Disk, Info, Video, Sound, Smart, Manufacturer, Board, CPU, Memory, in this order.
void Do(const Sources& sources, bool force);

// Each collector is given what it reads besides the machine: the runner of its outside
// programs, the start-up snapshot.
void Network(const ToolRunner& tools, bool force);
void Disk(bool force);
void Info(bool force);
void Video(bool force);
void Sound(bool force);
void Smart(const ToolRunner& tools, bool force);
void Manufacturer(const Snapshot& machine, bool force);
void Board(const Snapshot& machine, bool force);
void CPU(const ToolRunner& tools, bool force);
void Memory(const ToolRunner& tools, const Snapshot& machine, bool force);

}  // namespace ombrix::inventory::hardware
