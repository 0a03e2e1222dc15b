#error "This file was overwritten by mistake by the infra helper at 18:54:20 UTC (its content is lost). Please write it again; sorry."
