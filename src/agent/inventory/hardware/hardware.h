// The hardware collectors: each builds its section and hands it to the publication
// step with inventory type "hardware".
#pragma once

namespace ombrix::inventory::hardware {

// Network, Disk, Info, Video, Sound, Smart, Manufacturer, Board, CPU, Memory, in this order.
void Do(bool force);

void Network(bool force);
void Disk(bool force);
void Info(bool force);
void Video(bool force);
void Sound(bool force);
void Smart(bool force);
void Manufacturer(bool force);
void Board(bool force);
void CPU(bool force);
void Memory(bool force);

}  // namespace ombrix::inventory::hardware
