#include "Ferrolink/SiteWindow/SiteDetailView.h"
