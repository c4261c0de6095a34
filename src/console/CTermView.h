// The console's widget layer: views that hold their own state (texts, check marks, the row
// selected) and draw themselves through a CPainter. Nothing here touches the terminal: the
// terminal (CTerminal) feeds keys and clicks in and hands out a painter, and tests drive the
// same objects with no terminal at all.
//
// Coordinates are character cells. A view's frame is relative to its window's content area
// (inside the border). Texts are Mac OS Roman, one byte per cell; the painter converts them to
// UTF-8 for the terminal.
//
// This header gathers the layer; each part has its own: STermTypes.h (cells, keys, clicks,
// attributes), CPainter.h, CView.h (the base), CControls.h (label, button, check box, radio
// button), CTextFields.h (the text fields and the text view), CTabs.h and CListView.h.
#pragma once

#include "console/CControls.h"
#include "console/CListView.h"
#include "console/CPainter.h"
#include "console/CTabs.h"
#include "console/CTextFields.h"
#include "console/CView.h"
#include "console/STermTypes.h"
