// The command tree.
#pragma once
